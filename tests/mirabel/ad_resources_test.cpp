// The SDK's strict Base64, its built-in images (each decoded once), the clip shapes read back
// from rendered pictures, and the promo slider as this system has it: switched off.
#include "platform/ui/GraphicsContext.h"
#include "platform/ui/Image.h"
#include "src/mirabel/ads/MMAdNetworkPromoSlider.h"
#include "src/mirabel/ads/MMBase64.h"
#include "src/mirabel/ads/MMResourceExpander.h"
#include "tests/mirabel/mirabel_fixture.h"

namespace mirabel_test {
namespace {

using mirabel::MMBase64::base64Encoding;
using mirabel::MMBase64::dataWithBase64EncodedString;

// Takes a view with its own length, so expected results may hold control bytes such as 0x06 or
// even zero bytes.
foundation::Data bytes(std::string_view text) { return foundation::Data(text.begin(), text.end()); }

// The length is four characters for each started group of three bytes: 1 byte gives (1 + 2) / 3 *
// 4 = 4, and 100 bytes give 34 * 4 = 136. The 100-byte case has no expected text and is checked
// just for its length and the absence of line breaks.
TEST(MMBase64, EncodesInGroupsOfThreeWithPadding) {
    struct Case { std::string in, out; };
    for (const auto& c : std::vector<Case>{{"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"},
                                           {"abcd", "YWJjZA=="}, {std::string(100, 'x'), ""}}) {
        std::string encoded = base64Encoding(bytes(c.in));
        EXPECT_EQ(encoded.size(), (c.in.size() + 2) / 3 * 4) << c.in;
        EXPECT_EQ(encoded.find('\n'), std::string::npos) << "no line breaks, however long";
        if (!c.out.empty()) {
            EXPECT_EQ(encoded, c.out);
        }
    }
    // A round trip over each possible byte value. 256 is not a multiple of three, so the last
    // group is padded as well.
    foundation::Data all;
    for (int i = 0; i < 256; ++i) all.push_back(std::uint8_t(i));
    EXPECT_EQ(dataWithBase64EncodedString(std::string_view(base64Encoding(all))), all);
}

// Blanks and "=" are dropped wherever they stand, and the remaining characters are read in groups
// of four. Two left over give one byte, three give two, and a single one fails the whole input, as
// does any character outside the alphabet. So "YQ==YW==" is read as "YQYW", which is the bytes
// 0x61, 0x06 and 0x16.
TEST(MMBase64, DecodesStrictlySkippingBlanksAndPaddingAnywhere) {
    struct Case { std::string in; std::optional<std::string> out; };
    for (const auto& c : std::vector<Case>{
             {"", ""},
             {"YWJj", "abc"},
             {"YW Jj\n", "abc"},
             {"\tY\rW=J=j ", "abc"},
             {"YWJ", "ab"},
             {"YQ", "a"},
             {"YQ==", "a"},
             {"Y", std::nullopt},
             {"YWJjZ", std::nullopt},
             {"YW*j", std::nullopt},
             {"YWJj-", std::nullopt},
             {"YQ==YWI=", std::nullopt}, // "YQYW" is one group and the lone "I" fails
             {"YQ==YW==", std::string("a\x06\x16")},
             {"YW\xC3\xA9j", std::nullopt}, // not ASCII
             {std::string("YW\0j", 4), std::nullopt},
         }) {
        auto decoded = dataWithBase64EncodedString(std::string_view(c.in));
        if (!c.out) {
            EXPECT_FALSE(decoded) << c.in;
        } else {
            ASSERT_TRUE(decoded) << c.in;
            EXPECT_EQ(*decoded, bytes(*c.out)) << c.in;
        }
    }
    // No string at all is a caller's error and throws, whereas malformed text just gives no data.
    EXPECT_THROW(dataWithBase64EncodedString(std::nullopt), foundation::Exception);
}

TEST(MMResourceExpander, EveryBuiltInFileIsAnImageDecodedOnce) {
    mirabel::MMResourceExpander expander;
    // The count has to be changed along with the table whenever a built-in image is added or
    // removed.
    ASSERT_EQ(expander.resourceStrings().size(), 21u);
    int decodes = 0;
    for (const auto& [name, text] : expander.resourceStrings()) {
        auto data = expander.dataForKey(name);
        ASSERT_TRUE(data) << name;
        EXPECT_TRUE(ui::Image::imageWithData(*data)) << name << " is no picture";
        // The first request for a name decodes it and raises the count by one. The second request
        // has to return equal data with the count unchanged, which shows that the result was kept.
        EXPECT_EQ(expander.decodeCount(), ++decodes) << name;
        EXPECT_EQ(expander.dataForKey(name), data) << name;
        EXPECT_EQ(expander.decodeCount(), decodes) << name << " decoded twice";
    }
    // An unknown name gives nothing and is not counted as a decode.
    EXPECT_FALSE(expander.dataForKey("missing.png"));
    EXPECT_EQ(expander.decodeCount(), decodes);
    auto close = mirabel::MMResourceExpander::imageNamed("closebtn.png");
    ASSERT_TRUE(close);
    EXPECT_EQ(close->size(), (ui::Size{30, 30}));
}

// Whether the pixel of a drawn picture is painted.
bool painted(const ui::Image& image, int x, int y) { return (image.pixelAt(x, y) & 0xFF) != 0; }

// The diameter is the shorter side. In 100 x 50 the radius is 25 around (50, 25), so the circle
// runs from x = 25 to 75: 27 and 72 are painted, 23 and 77 are not.
TEST(ClipShapes, MaxCircleIsCentredInTheLongerSide) {
    struct Case { ui::Size size; std::vector<std::pair<int, int>> in, out; };
    for (const auto& c : std::vector<Case>{
             {{100, 50}, {{50, 25}, {27, 25}, {72, 25}, {50, 2}}, {{23, 25}, {77, 25}, {26, 2}, {2, 2}}},
             {{50, 100}, {{25, 50}, {25, 27}, {25, 72}}, {{25, 23}, {25, 77}, {2, 26}}},
         }) {
        ui::GraphicsContext context(c.size);
        context.beginPath();
        // If the origin were added, the centre would move to (57, 34) and the point (27, 25),
        // expected inside, would fall outside.
        mirabel::CGContextAddMaxCircle(context, ui::Rect({7, 9}, c.size)); // the origin is not added
        context.fillPath();
        auto image = context.makeImage();
        for (auto [x, y] : c.in) EXPECT_TRUE(painted(*image, x, y)) << x << "," << y;
        for (auto [x, y] : c.out) EXPECT_FALSE(painted(*image, x, y)) << x << "," << y;
    }
}

// The edges are cut after origin and size are added: 0.7 + 40.6 = 41.3 and 0.7 + 40.9 = 41.6 both
// become 41, so column and row 40 are the last ones painted. With radius 10 the corner arc is
// centred on (10, 10), and pixel (1, 1) lies about 12 away from it.
TEST(ClipShapes, RoundedRectangleStartsFromWholeNumbers) {
    ui::GraphicsContext context(ui::Size{60, 60});
    mirabel::CGContextAddRoundedRect(context, ui::Rect(0.7, 0.7, 40.6, 40.9), 10);
    context.fillPath();
    auto image = context.makeImage();
    // From (0, 0) to (41, 41) (41.3 and 41.6 cut): square at the sides, round at the corners.
    EXPECT_TRUE(painted(*image, 0, 20));
    EXPECT_TRUE(painted(*image, 20, 0));
    EXPECT_TRUE(painted(*image, 40, 20));
    EXPECT_TRUE(painted(*image, 20, 40));
    EXPECT_FALSE(painted(*image, 41, 20));
    EXPECT_FALSE(painted(*image, 20, 41));
    EXPECT_FALSE(painted(*image, 1, 1));
    EXPECT_FALSE(painted(*image, 39, 40));
    EXPECT_FALSE(painted(*image, 45, 45));
}

TEST(ClipShapes, ViewClipsByItsClipType) {
    ui::View view(ui::Rect(0, 0, 40, 20));
    for (int type : {0, 1, 2, 3}) {
        ui::GraphicsContext context(ui::Size{40, 20});
        // The clip must be set before the fill, because it limits only what is drawn afterwards.
        // Each type gets a new context so that the clip of the previous one does not carry over.
        mirabel::ClipContext::clipContextForClipType(view, context, type);
        context.setFillColor(ui::Color::blackColor());
        context.fillRect(ui::Rect(0, 0, 40, 20));
        auto image = context.makeImage();
        EXPECT_TRUE(painted(*image, 20, 10)) << type;
        EXPECT_EQ(painted(*image, 0, 0), type == 0 || type == 3) << type << ": corners clipped by 1 and 2";
        // In 40 x 20 the circle covers x = 10 to 30, so (2, 10) is lost with type 1 alone. Type 2
        // also cuts the corners but still reaches the sides.
        EXPECT_EQ(painted(*image, 2, 10), type != 1) << type << ": the circle leaves the sides";
    }
}

// Counts the display reports, so the tests can tell one report from none or several.
class PromoDelegate : public mirabel::MMAdNetworkPromoSliderDelegate {
public:
    void promoDidDisplay(mirabel::MMAdNetworkPromoSlider&) override { ++calls; }
    int calls = 0;
};

TEST(MMAdNetworkPromoSlider, SwitchedOffItReportsOnceAndNeverShows) {
    // The expectations below hold only while the slider is switched off, so the test stops here if
    // it is enabled.
    ASSERT_FALSE(mirabel::MMAdNetworkPromoSlider::promoSliderEnabled());
    auto delegate = std::make_shared<PromoDelegate>();
    auto host = std::make_shared<ui::View>(ui::Rect(0, 0, 300, 75));
    auto slider = mirabel::MMAdNetworkPromoSlider::initWithFrame(host->bounds());
    slider->setDelegate(delegate);
    EXPECT_EQ(slider->promoSlideButton()->frame().size, (ui::Size{48, 48})) << "the badge is its image's size";
    slider->addToView(host, 1);
    slider->displayPromoAnimated(true);
    // Adding and displaying together give exactly one report, even though the slider never enters
    // the host. A delegate waiting for the promo is therefore still told.
    EXPECT_EQ(delegate->calls, 1);
    EXPECT_FALSE(slider->superview());
    EXPECT_TRUE(host->subviews().empty());
}

// A duration of 0 overrides the request to animate: the button is at its hidden place as soon as
// the call returns. That place depends on the clip type, with x at -2 for type 1 and -19 for type
// 2.
TEST(MMAdNetworkPromoSlider, NoScrollDurationHidesAtOnceWithoutTelling) {
    auto delegate = std::make_shared<PromoDelegate>();
    auto slider = mirabel::MMAdNetworkPromoSlider::initWithFrame(ui::Rect(0, 0, 300, 75));
    slider->setDelegate(delegate);
    for (int type : {1, 2}) {
        slider->setClipType(type);
        slider->setScrollDuration(0);
        // Committed animations are shared by all views, so earlier ones are cleared first and the
        // empty list then speaks for this call alone.
        ui::View::clearCommittedAnimations();
        slider->hidePromoAnimated(true);
        EXPECT_TRUE(ui::View::committedAnimations().empty());
        EXPECT_EQ(slider->promoSlideButton()->frame().origin, (ui::Point{type == 1 ? -2.0 : -19.0, -42}));
    }
    // Runs the loop briefly so that a report queued for later would also be counted before the
    // check for none.
    foundation::RunLoop::main().runUntil([] { return false; }, 0.01);
    EXPECT_EQ(delegate->calls, 0);
}

} // namespace
} // namespace mirabel_test
