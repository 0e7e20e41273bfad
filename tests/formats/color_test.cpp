/*
 * Checks the free functions that read, combine, format and parse ui::Color values, mostly with
 * tables of input and expected result. Colours in the RGB and monochrome models are both accepted
 * by the component, hex and arithmetic functions, and other models are refused with an exception.
 * Parsing functions return an optional, which the tests check before they look inside. Name
 * lookups go through a cache that outlives a call, so those tests also cover misses and use from
 * several threads.
 */
#include "src/formats/ColorExpanded.h"

#include "platform/foundation/Error.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace quillan::formats::UIColor_Expanded;
using quillan::foundation::Exception;
using quillan::ui::Color;

namespace {

void expectNear(const Color& actual, const Color& expected, float tolerance = 0.0005f) {
    // A failed ASSERT leaves only this helper, not the calling test. The size check has to come
    // before the loop, which indexes both component lists.
    ASSERT_EQ(actual.model(), expected.model());
    ASSERT_EQ(actual.components().size(), expected.components().size());
    for (std::size_t i = 0; i < actual.components().size(); ++i)
        EXPECT_NEAR(actual.components()[i], expected.components()[i], tolerance) << "component " << i;
}

} // namespace

TEST(ColorExpandedTest, RgbHexClampsAndRounds) {
    // Each component is clamped to 0..1, scaled by 255 and rounded: 1.2 gives FF, -0.1 gives 00,
    // and 0.5 gives 127.5 and so 80. Alpha plays no part, and a grey repeats its one value three
    // times.
    const std::tuple<Color, std::uint32_t, const char*> table[] = {
        {Color::rgb(1, 1, 1, 1), 0xFFFFFF, "FFFFFF"},
        {Color::rgb(0, 0, 0, 1), 0x000000, "000000"},
        {Color::rgb(1.2f, -0.1f, 0.5f, 1), 0xFF0080, "FF0080"},
        {Color::rgb(0.5f, 0.5f, 0.5f, 0.2f), 0x808080, "808080"},
        {Color::white(1.0f), 0xFFFFFF, "FFFFFF"},
        {Color::white(0.2f, 0.5f), 0x333333, "333333"},
        {Color::rgb(0x12 / 255.0f, 0xAB / 255.0f, 0x0F / 255.0f), 0x12AB0F, "12AB0F"},
    };
    for (const auto& [color, hex, text] : table) {
        SCOPED_TRACE(text);
        EXPECT_EQ(rgbHex(color), hex);
        EXPECT_EQ(hexStringFromColor(color), text);
    }
}

TEST(ColorExpandedTest, ComponentsOfBothModels) {
    Color gray = Color::white(0.25f, 0.5f);
    EXPECT_EQ(red(gray), 0.25f);
    EXPECT_EQ(green(gray), 0.25f);
    EXPECT_EQ(blue(gray), 0.25f);
    EXPECT_EQ(white(gray), 0.25f);
    EXPECT_EQ(alpha(gray), 0.5f);
    // These values are exact in binary, so the array's doubles can be compared with the float
    // components without a tolerance.
    EXPECT_EQ(arrayFromRGBAComponents(Color::rgb(0.5f, 0.25f, 1, 0.75f)),
              (quillan::foundation::Array{0.5, 0.25, 1.0, 0.75}));
    EXPECT_EQ(colorSpaceString(gray), "kCGColorSpaceModelMonochrome");
    EXPECT_EQ(colorSpaceString(Color::rgb(0, 0, 0)), "kCGColorSpaceModelRGB");
    EXPECT_EQ(colorSpaceString(Color(Color::kModelUnknown, {})), "kCGColorSpaceModelUnknown");
    EXPECT_EQ(colorSpaceString(Color(42, {})), "Not a valid color space");
}

TEST(ColorExpandedTest, OtherModelsAreRefused) {
    Color cmyk(Color::kModelCMYK, {0.1f, 0.2f, 0.3f, 0.4f, 1.0f});
    // The 7 is a marker: a refused call must return false and leave the caller's variable as it
    // was.
    float r = 7;
    EXPECT_FALSE(canProvideRGBComponents(cmyk));
    EXPECT_FALSE(redGreenBlueAlpha(cmyk, &r, nullptr, nullptr, nullptr));
    EXPECT_EQ(r, 7);
    // Returns the reason of the exception the call throws. If it throws none, the fallback text
    // matches no expected message, so the comparison fails.
    auto reason = [](auto&& call) {
        try {
            call();
        } catch (const Exception& e) {
            EXPECT_EQ(e.name(), quillan::foundation::kInternalInconsistencyException);
            return e.reason();
        }
        return std::string("no exception");
    };
    EXPECT_EQ(reason([&] { red(cmyk); }), "Must be an RGB color to use -red");
    EXPECT_EQ(reason([&] { rgbHex(cmyk); }), "Must be a RGB color to use rgbHex");
    EXPECT_EQ(reason([&] { stringFromColor(cmyk); }), "Must be an RGB color to use -stringFromColor");
    EXPECT_EQ(reason([&] { colorByAdding(cmyk, 0.1f); }), "Must be a RGB color to use arithmatic operations");
    // The unsuitable colour is the second operand here, so both sides have to be checked.
    EXPECT_EQ(reason([&] { colorByAddingColor(Color::rgb(0, 0, 0), cmyk); }),
              "Must be a RGB color to use arithmatic operations");
    // The model counts, not the look: an RGB white is refused here although its components are
    // equal, while red, green and blue do accept a monochrome colour.
    EXPECT_EQ(reason([&] { white(Color::rgb(1, 1, 1)); }), "Must be a Monochrome color to use -white");
}

TEST(ColorExpandedTest, Arithmetic) {
    Color c = Color::rgb(0.2f, 0.4f, 0.6f, 0.8f);
    // Results are clamped, so 0.6 * 2 stops at 1, and alpha keeps its 0.8.
    expectNear(colorByMultiplyingBy(c, 2), Color::rgb(0.4f, 0.8f, 1.0f, 0.8f));
    expectNear(colorByAdding(c, 0.5f), Color::rgb(0.7f, 0.9f, 1.0f, 0.8f));
    // Lightening raises components below 0.5 to it and leaves 0.6 alone; darkening on the next
    // line is the reverse and lowers only 0.6.
    expectNear(colorByLighteningTo(c, 0.5f), Color::rgb(0.5f, 0.5f, 0.6f, 0.8f));
    expectNear(colorByDarkeningTo(c, 0.5f), Color::rgb(0.2f, 0.4f, 0.5f, 0.8f));
    // Adding a colour also adds alpha, unlike adding a number: 0.8 + 0.5 is clamped to 1, and the
    // -1 pushes the other components down to 0.
    expectNear(colorByAddingColor(c, Color::white(-1.0f, 0.5f)), Color::rgb(0, 0, 0, 1));
    expectNear(colorByLuminanceMapping(Color::rgb(1, 0, 0, 0.5f)), Color::white(0.2126f, 0.5f));
}

TEST(ColorExpandedTest, HexStrings) {
    // Digits are read up to the first character that is not hex, so "ff80zz" is 0xFF80. Of a
    // longer number only the low 24 bits count: 0x1FF8000 becomes FF8000. A leading "#" is not
    // accepted.
    const std::pair<const char*, std::optional<std::uint32_t>> table[] = {
        {"0xFF8000", 0xFF8000}, {"ff8000", 0xFF8000}, {"0XfF8000", 0xFF8000}, {"  ff8000", 0xFF8000},
        {"#ff8000", std::nullopt}, {"", std::nullopt},  {"xyz", std::nullopt},   {"1ff8000", 0xFF8000},
        {"ff80zz", 0x00FF80},
    };
    for (const auto& [text, hex] : table) {
        SCOPED_TRACE(text);
        auto color = colorWithHexString(text);
        ASSERT_EQ(color.has_value(), hex.has_value());
        if (hex) {
            EXPECT_EQ(rgbHex(*color), *hex);
        }
    }
}

TEST(ColorExpandedTest, NamesAreLowerCaseCssKeywords) {
    // A lookup needs the exact lower-case name. Both spellings of grey are known, and text that
    // merely contains a name among other characters is a miss.
    const std::pair<const char*, std::optional<std::uint32_t>> table[] = {
        {"aliceblue", 0xF0F8FF},   {"yellowgreen", 0x9ACD32}, {"gray", 0x808080},   {"grey", 0x808080},
        {"darkslategrey", 0x2F4F4F}, {"rebeccapurple", std::nullopt}, {"AliceBlue", std::nullopt},
        {"", std::nullopt},          {"blue#0000ff,brown", std::nullopt}, {"lightgoldenrodyellow", 0xFAFAD2},
    };
    for (const auto& [name, hex] : table) {
        SCOPED_TRACE(name);
        auto color = colorWithName(name);
        ASSERT_EQ(color.has_value(), hex.has_value());
        if (hex) {
            EXPECT_EQ(rgbHex(*color), *hex);
        }
    }
    EXPECT_EQ(hexStringFromColor(*colorWithName("aliceblue")), "F0F8FF");
}

TEST(ColorExpandedTest, MissesAreCached) {
    // This holds only while nothing else in the process has looked the name up, so other tests
    // must not use it.
    EXPECT_FALSE(isNameCached("notacolour"));
    EXPECT_FALSE(colorWithName("notacolour"));
    EXPECT_TRUE(isNameCached("notacolour"));
    EXPECT_FALSE(colorWithName("notacolour"));
}

TEST(ColorExpandedTest, NameLookupsFromManyThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 50; ++i) EXPECT_TRUE(colorWithName(i % 2 ? "teal" : "navy"));
        });
    // Each thread has to be joined before the vector goes, since destroying a joinable std::thread
    // ends the program.
    for (auto& thread : threads) thread.join();
}

TEST(ColorExpandedTest, StringRoundTrip) {
    // No component has more than three decimals, which is what the text keeps, so the round trip
    // stays within the tolerance.
    Color rgb = Color::rgb(0.1f, 0.25f, 0.333f, 1.0f);
    EXPECT_EQ(stringFromColor(rgb), "{0.100, 0.250, 0.333, 1.000}");
    expectNear(*colorWithString(stringFromColor(rgb)), rgb);
    Color mono = Color::white(0.5f, 0.75f);
    EXPECT_EQ(stringFromColor(mono), "{0.500, 0.750}");
    expectNear(*colorWithString(stringFromColor(mono)), mono);

    // The number of values picks the model, four for RGB and two for monochrome; other counts
    // fail. Blanks, signs and exponents are fine, but the braces are required and nothing except
    // blanks may follow them.
    const std::pair<const char*, bool> table[] = {
        {" { 1 ,0.5, .25,1e0 } ", true}, {"{1, 2, 3}", false}, {"{1}", false},     {"{1, 2, 3, 4, 5}", false},
        {"{1, 2} x", false},            {"1, 2", false},       {"{1, , 2}", false}, {"{-0.5, +1}", true},
    };
    for (const auto& [text, parses] : table) {
        SCOPED_TRACE(text);
        EXPECT_EQ(colorWithString(text).has_value(), parses);
    }
    // Parsing does not clamp: -0.5 comes through as written.
    expectNear(*colorWithString("{-0.5, +1}"), Color::white(-0.5f, 1.0f));
}

TEST(ColorExpandedTest, RandomColourIsOpaqueRgb) {
    Color c = randomColor();
    EXPECT_EQ(c.model(), Color::kModelRGB);
    EXPECT_EQ(alpha(c), 1.0f);
    // The loop takes in alpha too, and the bounds hold for whatever values are drawn, so no seed
    // is needed.
    for (float v : c.components()) {
        EXPECT_GE(v, 0.0f);
        EXPECT_LE(v, 1.0f);
    }
}
