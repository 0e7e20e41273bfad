// Drawing into pictures, compared pixel by pixel on small images.
#include "ui_fixture.h"

#include "platform/ui/Control.h"
#include "platform/ui/GraphicsContext.h"
#include "platform/ui/Image.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

using namespace quillan::ui;

namespace {

// "rgba(r,g,b,a)" of a pixel, for readable failures.
std::string rgba(std::uint32_t p) {
    std::ostringstream out;
    out << "rgba(" << (p >> 24) << "," << (p >> 16 & 0xFF) << "," << (p >> 8 & 0xFF) << "," << (p & 0xFF) << ")";
    return out.str();
}

// Whether two pixels differ by at most `tolerance` in every channel.
::testing::AssertionResult near(std::uint32_t actual, std::uint32_t expected, int tolerance = 2) {
    for (int shift = 0; shift < 32; shift += 8) {
        int a = static_cast<int>(actual >> shift & 0xFF), e = static_cast<int>(expected >> shift & 0xFF);
        if (std::abs(a - e) > tolerance)
            return ::testing::AssertionFailure() << rgba(actual) << " is not " << rgba(expected);
    }
    return ::testing::AssertionSuccess();
}

constexpr std::uint32_t kClear = 0x00000000, kRed = 0xFF0000FF, kBlue = 0x0000FFFF, kWhite = 0xFFFFFFFF,
                        kBlack = 0x000000FF, kGreen = 0x00FF00FF;

} // namespace

TEST(Drawing, ALinearGradientRunsFromItsStartColourToItsEndColour) {
    Gradient redToBlue({Color::redColor(), Color::blueColor()});
    struct Case {
        const char* name;
        unsigned options;
        std::uint32_t before, after;
    };
    const Case cases[] = {
        {"only between", 0, kClear, kClear},
        {"extended after the end", kGradientDrawsAfterEndLocation, kClear, kBlue},
        {"extended before the start", kGradientDrawsBeforeStartLocation, kRed, kClear},
        {"extended both ways", kGradientDrawsBeforeStartLocation | kGradientDrawsAfterEndLocation, kRed, kBlue},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GraphicsContext context(Size{4, 100});
        context.drawLinearGradient(redToBlue, {2, 20}, {2, 80}, c.options);
        auto image = context.makeImage();
        EXPECT_TRUE(near(image->pixelAt(1, 20), kRed, 6));
        EXPECT_TRUE(near(image->pixelAt(1, 79), kBlue, 6));
        EXPECT_TRUE(near(image->pixelAt(1, 50), 0x7F0080FF, 4)); // half way
        EXPECT_TRUE(near(image->pixelAt(1, 5), c.before));
        EXPECT_TRUE(near(image->pixelAt(1, 95), c.after));
    }
}

TEST(Drawing, ARadialGradientFromItsCentreOutwards) {
    GraphicsContext context(Size{41, 41});
    Gradient whiteToBlack({Color::whiteColor(), Color::blackColor()}, {0, 1});
    context.drawRadialGradient(whiteToBlack, {20.5, 20.5}, 0, {20.5, 20.5}, 20, kGradientDrawsAfterEndLocation);
    auto image = context.makeImage();
    EXPECT_TRUE(near(image->pixelAt(20, 20), kWhite, 4));
    EXPECT_TRUE(near(image->pixelAt(0, 0), kBlack));          // beyond the end circle, extended
    EXPECT_TRUE(near(image->pixelAt(30, 20), 0x808080FF, 8)); // half way out
}

TEST(Drawing, FillingInsideAClipAndTheClipComingBackWithTheState) {
    GraphicsContext context(Size{20, 20});
    context.saveGState();
    context.clipToRect(Rect(5, 5, 10, 10));
    context.setFillColor(Color::redColor());
    context.fillRect(Rect(0, 0, 20, 20));
    context.restoreGState();
    auto clipped = context.makeImage();
    EXPECT_TRUE(near(clipped->pixelAt(4, 4), kClear));
    EXPECT_TRUE(near(clipped->pixelAt(5, 5), kRed));
    EXPECT_TRUE(near(clipped->pixelAt(14, 14), kRed));
    EXPECT_TRUE(near(clipped->pixelAt(15, 15), kClear));

    // A path clips too (and is used up by it); later painting is limited to the circle.
    context.saveGState();
    context.addEllipseInRect(Rect(0, 0, 20, 20));
    context.clip();
    context.setFillColor(Color::blueColor());
    context.fillRect(Rect(0, 0, 20, 20));
    context.restoreGState();
    context.fillRect(Rect(19, 19, 1, 1)); // the clip is gone again (and the fill colour is black again)
    auto both = context.makeImage();
    EXPECT_TRUE(near(both->pixelAt(0, 0), kClear));
    EXPECT_TRUE(near(both->pixelAt(10, 10), kBlue));
    EXPECT_TRUE(near(both->pixelAt(19, 19), kBlack));
    EXPECT_EQ(context.operations().front(), "clipToRect {{5, 5}, {10, 10}}");
}

TEST(Drawing, ARoundedRectangleLeavesItsCornerPixelsEmpty) {
    // The same shape twice: the context's own rounded rectangle, and one made of tangent arcs
    // the way ad views build theirs (move, arc through each corner, close).
    for (bool arcs : {false, true}) {
        SCOPED_TRACE(arcs ? "tangent arcs" : "rounded rectangle");
        GraphicsContext context(Size{40, 30});
        context.setFillColor(Color::whiteColor());
        if (arcs) {
            context.moveToPoint(0, 10);
            context.addArcToPoint(0, 0, 10, 0, 10);
            context.addLineToPoint(30, 0);
            context.addArcToPoint(40, 0, 40, 10, 10);
            context.addLineToPoint(40, 20);
            context.addArcToPoint(40, 30, 30, 30, 10);
            context.addLineToPoint(10, 30);
            context.addArcToPoint(0, 30, 0, 20, 10);
            context.closePath();
        } else {
            context.addRoundedRect(Rect(0, 0, 40, 30), 10);
        }
        context.fillPath();
        auto image = context.makeImage();
        for (auto [x, y] : {std::pair{0, 0}, {39, 0}, {0, 29}, {39, 29}, {1, 1}})
            EXPECT_TRUE(near(image->pixelAt(x, y), kClear)) << x << "," << y;
        for (auto [x, y] : {std::pair{20, 0}, {0, 15}, {20, 15}, {39, 15}, {20, 29}, {5, 5}})
            EXPECT_TRUE(near(image->pixelAt(x, y), kWhite)) << x << "," << y;
    }
}

TEST(Drawing, AlphaBlendsFillsStrokesAndPictures) {
    GraphicsContext context(Size{10, 10}, true); // opaque: black at first
    context.setAlpha(0.5);
    context.setFillColor(Color::whiteColor());
    context.fillRect(Rect(0, 0, 5, 10));
    context.setFillColor(Color::redColor().withAlpha(0.5f)); // the colour's alpha and the context's
    context.fillRect(Rect(5, 0, 5, 5));
    context.drawImage(*Image::filled(2, 2, 0, 0, 255), Rect(5, 5, 5, 5));
    auto image = context.makeImage();
    EXPECT_TRUE(near(image->pixelAt(2, 2), 0x808080FF));
    EXPECT_TRUE(near(image->pixelAt(7, 2), 0x400000FF));
    EXPECT_TRUE(near(image->pixelAt(7, 7), 0x000080FF));
}

TEST(Drawing, StrokesEllipsesAndArcs) {
    GraphicsContext context(Size{20, 20});
    context.setStrokeColor(Color::greenColor());
    context.setLineWidth(2);
    context.strokeRect(Rect(1, 1, 18, 18));
    context.setFillColor(Color::blueColor());
    context.fillEllipseInRect(Rect(5, 5, 10, 10));
    auto image = context.makeImage();
    EXPECT_TRUE(near(image->pixelAt(0, 10), kGreen));
    EXPECT_TRUE(near(image->pixelAt(19, 10), kGreen));
    EXPECT_TRUE(near(image->pixelAt(3, 10), kClear));
    EXPECT_TRUE(near(image->pixelAt(10, 10), kBlue));
    EXPECT_TRUE(near(image->pixelAt(5, 5), kClear)); // outside the circle, inside its square

    // A half disc: from the left of the circle to its right through its bottom.
    GraphicsContext half(Size{20, 10});
    half.setFillColor(Color::redColor());
    half.moveToPoint(0, 0);
    half.addArc(10, 0, 10, 0, M_PI, false); // growing angles run downwards here
    half.closePath();
    half.fillPath();
    auto disc = half.makeImage();
    EXPECT_TRUE(near(disc->pixelAt(10, 5), kRed));
    EXPECT_TRUE(near(disc->pixelAt(0, 9), kClear));
}

TEST_F(UiTest, AViewTreeRendersItsBackgroundsBordersPicturesAndText) {
    auto root = std::make_shared<View>(Rect(0, 0, 60, 40));
    root->setBackgroundColor(Color::redColor());
    root->layer().borderWidth = 2;
    root->layer().borderColor = Color::greenColor();

    auto picture = std::make_shared<ImageView>(Rect(10, 10, 10, 10));
    picture->setImage(Image::filled(3, 3, 0, 0, 255));
    root->addSubview(picture);

    auto veil = std::make_shared<View>(Rect(30, 10, 10, 10));
    veil->setBackgroundColor(Color::whiteColor());
    veil->setAlpha(0.5);
    root->addSubview(veil);

    auto hidden = std::make_shared<View>(Rect(0, 0, 60, 40));
    hidden->setBackgroundColor(Color::blackColor());
    hidden->setHidden(true);
    root->addSubview(hidden);

    // A box that clips its content, holding a child larger than itself.
    auto box = std::make_shared<View>(Rect(45, 25, 10, 10));
    box->setClipsToBounds(true);
    auto big = std::make_shared<View>(Rect(-20, -20, 50, 50));
    big->setBackgroundColor(Color::blueColor());
    box->addSubview(big);
    root->addSubview(box);

    auto image = root->renderedImage();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), (Size{60, 40}));
    EXPECT_TRUE(near(image->pixelAt(0, 0), kGreen));  // the border over the background
    EXPECT_TRUE(near(image->pixelAt(5, 5), kRed));    // the background
    EXPECT_TRUE(near(image->pixelAt(15, 15), kBlue)); // the image view's picture
    EXPECT_TRUE(near(image->pixelAt(35, 15), 0xFF8080FF, 3)); // white at half alpha over red
    EXPECT_TRUE(near(image->pixelAt(50, 30), kBlue));  // inside the clipping box
    EXPECT_TRUE(near(image->pixelAt(44, 24), kRed));   // outside it: clipped away
    EXPECT_TRUE(near(image->pixelAt(50, 20), kRed));

    // Text through the platform's default face: ink inside the label, none outside it.
    auto label = std::make_shared<Label>(Rect(0, 0, 60, 20));
    label->setText("WWWW");
    label->setFont(Font::boldSystemFontOfSize(16));
    auto text = label->renderedImage();
    int ink = 0;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 60; ++x)
            if (!near(text->pixelAt(x, y), kWhite, 60)) ++ink;
    EXPECT_GT(ink, 20);
}

TEST_F(UiTest, RoundedCornersOfAMaskingLayerAndTransformedSubviews) {
    auto root = std::make_shared<View>(Rect(0, 0, 40, 40));
    root->setBackgroundColor(Color::whiteColor());
    auto card = std::make_shared<View>(Rect(0, 0, 40, 40));
    card->setBackgroundColor(Color::blueColor());
    card->layer().cornerRadius = 12;
    card->layer().masksToBounds = true;
    auto fill = std::make_shared<View>(Rect(0, 0, 40, 40));
    fill->setBackgroundColor(Color::redColor());
    card->addSubview(fill);
    root->addSubview(card);
    // A bar turned a quarter about its centre: 30 wide and 4 high becomes 4 wide and 30 high.
    auto bar = std::make_shared<View>(Rect(5, 18, 30, 4));
    bar->setBackgroundColor(Color::greenColor());
    bar->layer().setTransformRotation(M_PI / 2);
    root->addSubview(bar);

    auto image = root->renderedImage();
    EXPECT_TRUE(near(image->pixelAt(0, 0), kWhite));  // the corner the mask cut away
    EXPECT_TRUE(near(image->pixelAt(6, 30), kRed));   // inside: the child, masked by the card
    EXPECT_TRUE(near(image->pixelAt(20, 8), kGreen)); // the turned bar, above its centre
    EXPECT_TRUE(near(image->pixelAt(8, 20), kRed));   // where it lay before turning
}
