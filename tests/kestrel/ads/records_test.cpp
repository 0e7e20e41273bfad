// The ad records: archive round trips, the cookie's text, a fresh theme, the server's properties.
#include "ads_fixture.h"

#include "platform/foundation/KeyedArchiver.h"

namespace kestrel_ads_test {
namespace {

using kestrel::KestrelAd;
using kestrel::KestrelAdHook;
using kestrel::KestrelAdImage;
using kestrel::KestrelAdProperties;
using kestrel::KestrelAdTheme;

// Checks that ad records survive being archived and read back, that a cookie turns into hex text,
// and that the ad properties fall back to their defaults. roundTrip is the shared path for the
// archive tests: it registers the archive classes, archives the record through its Coding base,
// unarchives the bytes and casts the result back to the record's own type. A failed archive, or a
// result of another type, comes back as null, so the callers assert on the pointer before they
// read from it. The property tests have no record of their own: they go through static setters and
// getters, or through the parser that fills them.
template <class Record> std::shared_ptr<Record> roundTrip(const std::shared_ptr<Record>& record) {
    kestrel::registerAdArchiveClasses();
    auto data = foundation::KeyedArchiver::archivedDataWithRootObject(std::static_pointer_cast<const foundation::Coding>(record));
    EXPECT_TRUE(data);
    if (!data) return nullptr;
    return std::dynamic_pointer_cast<Record>(foundation::KeyedUnarchiver::unarchiveCodingObjectWithData(*data));
}

TEST(AdRecords, AHookComesBackWithItsTheme) {
    auto theme = std::make_shared<KestrelAdTheme>();
    theme->setThemeId(200);
    theme->setSellMessage("Try it");
    // The image ids, the font size, the y coordinate and the click action include negative values,
    // so a field archived as unsigned or clipped at zero would show up in the checks below.
    theme->setPortraitAdImageId(20);
    theme->setLandscapeAdImageId(-1);
    // Styles, locations and dimensions are changed in place through the theme's getters. The
    // checks after the round trip therefore also need the getters to hand out the theme's own
    // objects.
    theme->portraitAppNameTextStyle()->setFont("Helvetica-Bold");
    theme->portraitAppNameTextStyle()->setFontSize(-3);
    theme->portraitAppNameTextStyle()->setFontColor(ui::Color::rgb(0.2f, 0.4f, 0.6f));
    theme->portraitAppNameTextStyle()->location()->setX(50);
    theme->landscapeAdvertiserTextStyle()->dimension()->setHeight(14);
    theme->landscapeAdDimension()->setWidth(480);
    theme->landscapeAppImageLocation()->setY(-2);
    // Set only so that its absence after the round trip means something; on a theme without an
    // image the last check would pass by itself.
    theme->setPortraitAdImage(ui::Image::filled(2, 2, 1, 2, 3));
    auto hook = std::make_shared<KestrelAdHook>();
    hook->setName("home");
    hook->setAdBlockId(255);
    hook->setThemeId(200);
    hook->setClickAction(-9);
    hook->setAdTheme(theme);

    auto back = roundTrip(hook);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name(), "home");
    EXPECT_EQ(back->adBlockId(), 255);
    EXPECT_EQ(back->themeId(), 200);
    EXPECT_EQ(back->clickAction(), -9);
    auto t = back->adTheme();
    // The hook has to carry the whole theme inside its archive, not just the theme id of 200 that
    // it also stores.
    ASSERT_TRUE(t);
    EXPECT_EQ(t->themeId(), 200);
    EXPECT_EQ(t->sellMessage(), "Try it");
    EXPECT_EQ(t->portraitAdImageId(), 20);
    EXPECT_EQ(t->landscapeAdImageId(), -1);
    EXPECT_EQ(t->portraitAppNameTextStyle()->font(), "Helvetica-Bold");
    EXPECT_EQ(t->portraitAppNameTextStyle()->fontSize(), -3);
    EXPECT_EQ(t->portraitAppNameTextStyle()->fontColor(), ui::Color::rgb(0.2f, 0.4f, 0.6f));
    EXPECT_EQ(t->portraitAppNameTextStyle()->location()->x(), 50);
    // Only x was given a value, so y must still read as unset after the trip.
    EXPECT_FALSE(t->portraitAppNameTextStyle()->location()->y());
    EXPECT_EQ(t->landscapeAdvertiserTextStyle()->dimension()->height(), 14);
    EXPECT_EQ(t->landscapeAdDimension()->width(), 480);
    EXPECT_EQ(t->landscapeAppImageLocation()->y(), -2);
    // The resolved images are not kept.
    EXPECT_FALSE(t->portraitAdImage());
}

TEST(AdRecords, AnAdAndAnImageComeBack) {
    auto ad = std::make_shared<KestrelAd>();
    // The smallest 64-bit value. Its low 32 bits are all zero, so an id cut to 32 bits anywhere on
    // the way would come back as 0.
    ad->setAdId(INT64_MIN);
    ad->setProjectId(5);
    ad->setAdText("Sky Maps");
    ad->setCanvasId(1);
    ad->setImageId(11);
    ad->setAdCookieSize(3);
    ad->setAdCookie(Data{0x0A, 0xFF, 0x10});
    ad->setAdImage(ui::Image::filled(1, 1, 0, 0, 0));
    auto back = roundTrip(ad);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->adId(), INT64_MIN);
    EXPECT_EQ(back->adText(), "Sky Maps");
    // The advertiser was never set, and a missing text must come back as missing, not as an empty
    // string.
    EXPECT_FALSE(back->advertiser());
    EXPECT_EQ(back->adCookieSize(), 3);
    EXPECT_EQ(back->adCookieString(), "0aff10");
    EXPECT_FALSE(back->adImage());

    auto image = std::make_shared<KestrelAdImage>();
    image->setImageId(11);
    image->setWidth(3);
    image->setMimeFormat("image/jpeg");
    image->setImage(ui::Image::filled(3, 2, 200, 10, 20));
    auto imageBack = roundTrip(image);
    ASSERT_TRUE(imageBack && imageBack->image());
    EXPECT_EQ(imageBack->image()->pixelWidth(), 3);
    // The channels are packed as red, green, blue, alpha: 200, 10 and 20 are C8, 0A and 14,
    // followed by FF for an opaque pixel. The exact comparison leaves no room for compression
    // loss, whatever the MIME text says.
    EXPECT_EQ(imageBack->image()->pixelAt(0, 0), 0xC80A14FFu);
    EXPECT_EQ(imageBack->mimeFormat(), "image/jpeg");
    EXPECT_FALSE(imageBack->fileName());
}

TEST(AdRecords, ImageDataThatDoesNotDecodeGivesARecordWithoutAnImage) {
    kestrel::registerAdArchiveClasses();
    // An archive written by hand, as another program (or a damaged file) might leave it.
    struct Raw : foundation::Coding {
        // Writing under the real record's class name makes the unarchiver build a KestrelAdImage
        // from these hand-picked keys.
        std::string classNameForCoder() const override { return KestrelAdImage::kClassName; }
        void encodeWithCoder(foundation::KeyedArchiver& c) const override {
            c.encodeInteger(4, "imageId");
            c.encodeObject(foundation::Value(Data{1, 2, 3}), "imageData");
            c.encodeObject(foundation::Value("wide"), "width"); // a text where a number belongs
        }
    };
    auto data = foundation::KeyedArchiver::archivedDataWithRootObject(std::make_shared<const Raw>());
    auto back = std::dynamic_pointer_cast<KestrelAdImage>(foundation::KeyedUnarchiver::unarchiveCodingObjectWithData(*data));
    ASSERT_TRUE(back);
    // The one good field is still read; the bad image data and the bad width each leave just their
    // own field empty.
    EXPECT_EQ(back->imageId(), 4);
    EXPECT_FALSE(back->image());
    EXPECT_FALSE(back->width());
}

TEST(AdRecords, TheCookieAsText) {
    KestrelAd ad;
    // A cookie that was never set and one with no bytes give the same empty text.
    EXPECT_EQ(ad.adCookieString(), "");
    ad.setAdCookie(Data{});
    EXPECT_EQ(ad.adCookieString(), "");
    // Each byte becomes two lower-case digits. 0x0A shows that the leading zero is kept: 0A, FF,
    // 10 gives 0aff10, not aff10.
    ad.setAdCookie(Data{0x0A, 0xFF, 0x10});
    EXPECT_EQ(ad.adCookieString(), "0aff10");
}

TEST(AdRecords, AFreshThemeHoldsItsEmptyStylesAndLayout) {
    KestrelAdTheme theme;
    for (const auto& style : {theme.portraitAppNameTextStyle(), theme.portraitSellMessageTextStyle(),
                              theme.portraitAdvertiserTextStyle(), theme.landscapeAppNameTextStyle(),
                              theme.landscapeSellMessageTextStyle(), theme.landscapeAdvertiserTextStyle()}) {
        // The nested objects exist from the start even though their values are unset, which is
        // what lets the first test write through location() and dimension() without creating them.
        ASSERT_TRUE(style);
        EXPECT_FALSE(style->font());
        EXPECT_FALSE(style->fontSize());
        EXPECT_FALSE(style->fontColor());
        ASSERT_TRUE(style->location() && style->dimension());
        EXPECT_FALSE(style->location()->x());
        EXPECT_FALSE(style->dimension()->width());
    }
    for (const auto& d : {theme.portraitAdDimension(), theme.portraitAppImageDimension(), theme.landscapeAdDimension(),
                          theme.landscapeAppImageDimension()}) {
        ASSERT_TRUE(d);
        EXPECT_FALSE(d->width());
        EXPECT_FALSE(d->height());
    }
    for (const auto& l : {theme.portraitAppImageLocation(), theme.landscapeAppImageLocation()}) {
        ASSERT_TRUE(l);
        EXPECT_FALSE(l->x());
    }
    // Six distinct styles, not one shared.
    EXPECT_NE(theme.portraitAppNameTextStyle(), theme.landscapeAppNameTextStyle());
}

class AdPropertiesTest : public AdsTest {};

TEST_F(AdPropertiesTest, DefaultsUntilSetAndAgainWhenSetToNothing) {
    // The defaults have to be read before the first setter below runs, since the setters change
    // what these same getters return.
    EXPECT_EQ(KestrelAdProperties::getBannerRefreshInSeconds(), 20u);
    EXPECT_EQ(KestrelAdProperties::getCacheUpdateTimestamp(), 0);
    EXPECT_EQ(KestrelAdProperties::getPortraitAdsMaxShown(), 5);
    EXPECT_EQ(KestrelAdProperties::getLandscapeAdsMaxShown(), 3);
    EXPECT_FLOAT_EQ(KestrelAdProperties::getPortraitAdsShownAtStart(), 2.5f);
    EXPECT_FLOAT_EQ(KestrelAdProperties::getLandscapeAdsShownAtStart(), 0.75f);

    // As a 32-bit number -1 has all its bits set, so read without a sign it is 2^32 - 1 =
    // 4294967295.
    KestrelAdProperties::setBannerRefreshInSeconds(-1);
    KestrelAdProperties::setPortraitAdsMaxShown(-2);
    KestrelAdProperties::setLandscapeAdsShownAtStart(1.5f);
    // The delay is read as an unsigned number, as the server's field is kept.
    EXPECT_EQ(KestrelAdProperties::getBannerRefreshInSeconds(), 4294967295u);
    // Unlike the refresh delay, the count keeps its sign when it is read.
    EXPECT_EQ(KestrelAdProperties::getPortraitAdsMaxShown(), -2);
    EXPECT_FLOAT_EQ(KestrelAdProperties::getLandscapeAdsShownAtStart(), 1.5f);
    // Setting nothing takes the stored 1.5 away, so the getter goes back to the default of 0.75.
    KestrelAdProperties::setLandscapeAdsShownAtStart(std::nullopt);
    EXPECT_FLOAT_EQ(KestrelAdProperties::getLandscapeAdsShownAtStart(), 0.75f);
}

TEST_F(AdPropertiesTest, AShownAtStartTextTheFormatterCannotReadKeepsTheDefault) {
    auto parser = std::make_shared<KestrelAdParser>();
    // The counts come as numbers and the two shown-at-start values as text. 200 is too large for a
    // signed byte and reads as 200 - 256 = -56; "abc" gives no number, so the portrait value stays
    // at 2.5, while "1.25" is taken.
    Data data = adStream(R"({"chunks": [{"kind": "properties", "delay": 7, "portraitMax": 200,
                                         "portraitAtStart": "abc", "landscapeAtStart": "1.25"}]})");
    // One unreadable value does not fail the parse: the call still succeeds and the other
    // properties of the same chunk are applied.
    ASSERT_TRUE(parser->parseData(&data));
    EXPECT_EQ(KestrelAdProperties::getBannerRefreshInSeconds(), 7u);
    // The count is an unsigned byte kept as a signed one.
    EXPECT_EQ(KestrelAdProperties::getPortraitAdsMaxShown(), -56);
    EXPECT_FLOAT_EQ(KestrelAdProperties::getPortraitAdsShownAtStart(), 2.5f);
    EXPECT_FLOAT_EQ(KestrelAdProperties::getLandscapeAdsShownAtStart(), 1.25f);
}

} // namespace
} // namespace kestrel_ads_test
