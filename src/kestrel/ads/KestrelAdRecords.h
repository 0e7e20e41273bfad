#pragma once
// The ad records the reply stream is read into: an ad, an ad image, a hook (a named ad placement),
// a theme (how a banner looks in portrait and landscape) with its text styles, locations and
// dimensions, and the process-wide ad properties the server sets. Every record but the
// properties archives itself with the keyed archiver, so the parser's maps and the image cache
// can be kept on disk.
//
// Numbers keep the width and signedness of the stream fields that fill them; an absent number
// is a field nobody has set (or an archive that lacked it). Records are filled on the report
// thread before the parse that made them is published, and only read or changed on the main
// thread afterwards.

#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/Value.h"
#include "platform/ui/Color.h"
#include "platform/ui/Image.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quillan::kestrel {

// Makes every ad record (and the parser) readable from archives. Idempotent.
void registerAdArchiveClasses();

class KestrelAdLocation : public foundation::Coding {
public:
    static constexpr const char* kClassName = "KestrelAdLocation";
    static std::shared_ptr<KestrelAdLocation> initWithCoder(foundation::KeyedUnarchiver& decoder);

    std::optional<std::int32_t> x() const { return x_; }
    void setX(std::optional<std::int32_t> v) { x_ = v; }
    std::optional<std::int32_t> y() const { return y_; }
    void setY(std::optional<std::int32_t> v) { y_ = v; }

    std::string classNameForCoder() const override { return kClassName; }
    void encodeWithCoder(foundation::KeyedArchiver& coder) const override;

private:
    std::optional<std::int32_t> x_, y_;
};

class KestrelAdDimension : public foundation::Coding {
public:
    static constexpr const char* kClassName = "KestrelAdDimension";
    static std::shared_ptr<KestrelAdDimension> initWithCoder(foundation::KeyedUnarchiver& decoder);

    std::optional<std::int32_t> width() const { return width_; }
    void setWidth(std::optional<std::int32_t> v) { width_ = v; }
    std::optional<std::int32_t> height() const { return height_; }
    void setHeight(std::optional<std::int32_t> v) { height_ = v; }

    std::string classNameForCoder() const override { return kClassName; }
    void encodeWithCoder(foundation::KeyedArchiver& coder) const override;

private:
    std::optional<std::int32_t> width_, height_;
};

class KestrelAdTextStyle : public foundation::Coding {
public:
    static constexpr const char* kClassName = "KestrelAdTextStyle";
    // With an empty location and dimension of its own.
    KestrelAdTextStyle();
    static std::shared_ptr<KestrelAdTextStyle> initWithCoder(foundation::KeyedUnarchiver& decoder);

    const std::optional<ui::Color>& fontColor() const { return fontColor_; }
    void setFontColor(std::optional<ui::Color> v) { fontColor_ = std::move(v); }
    std::optional<std::int16_t> fontSize() const { return fontSize_; }
    void setFontSize(std::optional<std::int16_t> v) { fontSize_ = v; }
    const std::optional<std::string>& font() const { return font_; }
    void setFont(std::optional<std::string> v) { font_ = std::move(v); }
    std::shared_ptr<KestrelAdLocation> location() const { return location_; }
    void setLocation(std::shared_ptr<KestrelAdLocation> v) { location_ = std::move(v); }
    std::shared_ptr<KestrelAdDimension> dimension() const { return dimension_; }
    void setDimension(std::shared_ptr<KestrelAdDimension> v) { dimension_ = std::move(v); }

    std::string classNameForCoder() const override { return kClassName; }
    void encodeWithCoder(foundation::KeyedArchiver& coder) const override;

private:
    std::optional<ui::Color> fontColor_;
    std::optional<std::int16_t> fontSize_;
    std::optional<std::string> font_;
    std::shared_ptr<KestrelAdLocation> location_;
    std::shared_ptr<KestrelAdDimension> dimension_;
};

class KestrelAdTheme : public foundation::Coding {
public:
    static constexpr const char* kClassName = "KestrelAdTheme";
    // With its six text styles, four dimensions and two locations, all empty, for the parser to
    // fill in place.
    KestrelAdTheme();
    static std::shared_ptr<KestrelAdTheme> initWithCoder(foundation::KeyedUnarchiver& decoder);

    std::optional<std::uint8_t> themeId() const { return themeId_; }
    void setThemeId(std::optional<std::uint8_t> v) { themeId_ = v; }
    const std::optional<std::string>& sellMessage() const { return sellMessage_; }
    void setSellMessage(std::optional<std::string> v) { sellMessage_ = std::move(v); }
    std::optional<std::int64_t> portraitAdImageId() const { return portraitAdImageId_; }
    void setPortraitAdImageId(std::optional<std::int64_t> v) { portraitAdImageId_ = v; }
    std::optional<std::int64_t> landscapeAdImageId() const { return landscapeAdImageId_; }
    void setLandscapeAdImageId(std::optional<std::int64_t> v) { landscapeAdImageId_ = v; }

    using Style = std::shared_ptr<KestrelAdTextStyle>;
    Style portraitAppNameTextStyle() const { return portraitAppNameTextStyle_; }
    void setPortraitAppNameTextStyle(Style v) { portraitAppNameTextStyle_ = std::move(v); }
    Style portraitSellMessageTextStyle() const { return portraitSellMessageTextStyle_; }
    void setPortraitSellMessageTextStyle(Style v) { portraitSellMessageTextStyle_ = std::move(v); }
    Style portraitAdvertiserTextStyle() const { return portraitAdvertiserTextStyle_; }
    void setPortraitAdvertiserTextStyle(Style v) { portraitAdvertiserTextStyle_ = std::move(v); }
    Style landscapeAppNameTextStyle() const { return landscapeAppNameTextStyle_; }
    void setLandscapeAppNameTextStyle(Style v) { landscapeAppNameTextStyle_ = std::move(v); }
    Style landscapeSellMessageTextStyle() const { return landscapeSellMessageTextStyle_; }
    void setLandscapeSellMessageTextStyle(Style v) { landscapeSellMessageTextStyle_ = std::move(v); }
    Style landscapeAdvertiserTextStyle() const { return landscapeAdvertiserTextStyle_; }
    void setLandscapeAdvertiserTextStyle(Style v) { landscapeAdvertiserTextStyle_ = std::move(v); }

    using Dimension = std::shared_ptr<KestrelAdDimension>;
    using Location = std::shared_ptr<KestrelAdLocation>;
    Dimension portraitAdDimension() const { return portraitAdDimension_; }
    void setPortraitAdDimension(Dimension v) { portraitAdDimension_ = std::move(v); }
    Dimension portraitAppImageDimension() const { return portraitAppImageDimension_; }
    void setPortraitAppImageDimension(Dimension v) { portraitAppImageDimension_ = std::move(v); }
    Location portraitAppImageLocation() const { return portraitAppImageLocation_; }
    void setPortraitAppImageLocation(Location v) { portraitAppImageLocation_ = std::move(v); }
    Dimension landscapeAdDimension() const { return landscapeAdDimension_; }
    void setLandscapeAdDimension(Dimension v) { landscapeAdDimension_ = std::move(v); }
    Dimension landscapeAppImageDimension() const { return landscapeAppImageDimension_; }
    void setLandscapeAppImageDimension(Dimension v) { landscapeAppImageDimension_ = std::move(v); }
    Location landscapeAppImageLocation() const { return landscapeAppImageLocation_; }
    void setLandscapeAppImageLocation(Location v) { landscapeAppImageLocation_ = std::move(v); }

    // Resolved by the hook lookup from the two image ids; not archived.
    std::shared_ptr<ui::Image> portraitAdImage() const { return portraitAdImage_; }
    void setPortraitAdImage(std::shared_ptr<ui::Image> v) { portraitAdImage_ = std::move(v); }
    std::shared_ptr<ui::Image> landscapeAdImage() const { return landscapeAdImage_; }
    void setLandscapeAdImage(std::shared_ptr<ui::Image> v) { landscapeAdImage_ = std::move(v); }

    std::string classNameForCoder() const override { return kClassName; }
    void encodeWithCoder(foundation::KeyedArchiver& coder) const override;

private:
    std::optional<std::uint8_t> themeId_;
    std::optional<std::string> sellMessage_;
    std::optional<std::int64_t> portraitAdImageId_, landscapeAdImageId_;
    Style portraitAppNameTextStyle_, portraitSellMessageTextStyle_, portraitAdvertiserTextStyle_;
    Style landscapeAppNameTextStyle_, landscapeSellMessageTextStyle_, landscapeAdvertiserTextStyle_;
    Dimension portraitAdDimension_, portraitAppImageDimension_;
    Location portraitAppImageLocation_;
    Dimension landscapeAdDimension_, landscapeAppImageDimension_;
    Location landscapeAppImageLocation_;
    std::shared_ptr<ui::Image> portraitAdImage_, landscapeAdImage_;
};

class KestrelAdHook : public foundation::Coding {
public:
    static constexpr const char* kClassName = "KestrelAdHook";
    static std::shared_ptr<KestrelAdHook> initWithCoder(foundation::KeyedUnarchiver& decoder);

    const std::optional<std::string>& name() const { return name_; }
    void setName(std::optional<std::string> v) { name_ = std::move(v); }
    std::optional<std::uint8_t> adBlockId() const { return adBlockId_; }
    void setAdBlockId(std::optional<std::uint8_t> v) { adBlockId_ = v; }
    std::optional<std::uint8_t> themeId() const { return themeId_; }
    void setThemeId(std::optional<std::uint8_t> v) { themeId_ = v; }
    std::optional<std::int64_t> clickAction() const { return clickAction_; }
    void setClickAction(std::optional<std::int64_t> v) { clickAction_ = v; }
    std::shared_ptr<KestrelAdTheme> adTheme() const { return adTheme_; }
    void setAdTheme(std::shared_ptr<KestrelAdTheme> v) { adTheme_ = std::move(v); }

    std::string classNameForCoder() const override { return kClassName; }
    void encodeWithCoder(foundation::KeyedArchiver& coder) const override;

private:
    std::optional<std::string> name_;
    std::optional<std::uint8_t> adBlockId_, themeId_;
    std::optional<std::int64_t> clickAction_;
    std::shared_ptr<KestrelAdTheme> adTheme_;
};

class KestrelAd : public foundation::Coding {
public:
    static constexpr const char* kClassName = "KestrelAd";
    static std::shared_ptr<KestrelAd> initWithCoder(foundation::KeyedUnarchiver& decoder);

    // "" without a cookie; else the cookie in lower-case hex digits ("0aff10").
    std::string adCookieString() const;

    std::optional<std::int64_t> adId() const { return adId_; }
    void setAdId(std::optional<std::int64_t> v) { adId_ = v; }
    std::optional<std::int64_t> projectId() const { return projectId_; }
    void setProjectId(std::optional<std::int64_t> v) { projectId_ = v; }
    const std::optional<std::string>& adText() const { return adText_; }
    void setAdText(std::optional<std::string> v) { adText_ = std::move(v); }
    const std::optional<std::string>& advertiser() const { return advertiser_; }
    void setAdvertiser(std::optional<std::string> v) { advertiser_ = std::move(v); }
    std::optional<std::int64_t> canvasId() const { return canvasId_; }
    void setCanvasId(std::optional<std::int64_t> v) { canvasId_ = v; }
    std::optional<std::int64_t> imageId() const { return imageId_; }
    void setImageId(std::optional<std::int64_t> v) { imageId_ = v; }
    std::optional<std::uint8_t> adCookieSize() const { return adCookieSize_; }
    void setAdCookieSize(std::optional<std::uint8_t> v) { adCookieSize_ = v; }
    const std::optional<foundation::Data>& adCookie() const { return adCookie_; }
    void setAdCookie(std::optional<foundation::Data> v) { adCookie_ = std::move(v); }
    // Resolved by the parser when the ad is handed out; not archived.
    std::shared_ptr<ui::Image> adImage() const { return adImage_; }
    void setAdImage(std::shared_ptr<ui::Image> v) { adImage_ = std::move(v); }

    std::string classNameForCoder() const override { return kClassName; }
    void encodeWithCoder(foundation::KeyedArchiver& coder) const override;

private:
    std::optional<std::int64_t> adId_, projectId_;
    std::optional<std::string> adText_, advertiser_;
    std::optional<std::int64_t> canvasId_, imageId_;
    std::optional<std::uint8_t> adCookieSize_;
    std::optional<foundation::Data> adCookie_;
    std::shared_ptr<ui::Image> adImage_;
};

class KestrelAdImage : public foundation::Coding {
public:
    static constexpr const char* kClassName = "KestrelAdImage";
    // The image is read back from its PNG under "imageData"; data that does not decode gives a
    // record without an image.
    static std::shared_ptr<KestrelAdImage> initWithCoder(foundation::KeyedUnarchiver& decoder);

    std::optional<std::int64_t> imageId() const { return imageId_; }
    void setImageId(std::optional<std::int64_t> v) { imageId_ = v; }
    std::optional<std::int32_t> width() const { return width_; }
    void setWidth(std::optional<std::int32_t> v) { width_ = v; }
    std::optional<std::int32_t> height() const { return height_; }
    void setHeight(std::optional<std::int32_t> v) { height_ = v; }
    const std::optional<std::string>& mimeFormat() const { return mimeFormat_; }
    void setMimeFormat(std::optional<std::string> v) { mimeFormat_ = std::move(v); }
    std::optional<std::int32_t> imageDataSize() const { return imageDataSize_; }
    void setImageDataSize(std::optional<std::int32_t> v) { imageDataSize_ = v; }
    const std::optional<std::string>& fileName() const { return fileName_; }
    void setFileName(std::optional<std::string> v) { fileName_ = std::move(v); }
    std::shared_ptr<ui::Image> image() const { return image_; }
    void setImage(std::shared_ptr<ui::Image> v) { image_ = std::move(v); }

    std::string classNameForCoder() const override { return kClassName; }
    void encodeWithCoder(foundation::KeyedArchiver& coder) const override;

private:
    std::optional<std::int64_t> imageId_;
    std::optional<std::int32_t> width_, height_;
    std::optional<std::string> mimeFormat_;
    std::optional<std::int32_t> imageDataSize_;
    std::optional<std::string> fileName_;
    std::shared_ptr<ui::Image> image_;
};

// The server's ad properties for the process. The report thread sets them while banners and the
// canvas read them on the main thread, so each value is atomic; an unset value (or one set to
// nothing) reads as its default.
class KestrelAdProperties {
public:
    static constexpr std::uint32_t kDefaultBannerRefreshInSeconds = 20;
    static constexpr std::int64_t kDefaultCacheUpdateTimestamp = 0;
    static constexpr int kDefaultPortraitAdsMaxShown = 5;
    static constexpr int kDefaultLandscapeAdsMaxShown = 3;
    static constexpr float kDefaultPortraitAdsShownAtStart = 2.5f;
    static constexpr float kDefaultLandscapeAdsShownAtStart = 0.75f;

    static void setBannerRefreshInSeconds(std::optional<std::int32_t> seconds);
    // The value as an unsigned 32-bit number (a negative delay reads as a very long one).
    static std::uint32_t getBannerRefreshInSeconds();
    static void setCacheUpdateTimestamp(std::optional<std::int64_t> timestamp);
    static std::int64_t getCacheUpdateTimestamp();
    static void setPortraitAdsMaxShown(std::optional<std::int8_t> count);
    static int getPortraitAdsMaxShown();
    static void setLandscapeAdsMaxShown(std::optional<std::int8_t> count);
    static int getLandscapeAdsMaxShown();
    static void setPortraitAdsShownAtStart(std::optional<float> count);
    static float getPortraitAdsShownAtStart();
    static void setLandscapeAdsShownAtStart(std::optional<float> count);
    static float getLandscapeAdsShownAtStart();

    // Tests: every value unset.
    static void resetForTesting();
};

// A number as debug lines show it: its digits, or "(null)".
template <class Number> std::string describeNumber(const std::optional<Number>& number) {
    return number ? std::to_string(static_cast<long long>(*number)) : std::string("(null)");
}

} // namespace quillan::kestrel
