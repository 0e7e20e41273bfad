// A shown banner under a finger: the highlight, the records of touches, the click posted with
// them (and its answer kept, replayed or refused), the pulse and the spinner on the virtual
// clock; and the classic banner's drawing, read from the rendered picture.
#include "banzo_fixture.h"

#include "platform/ui/Event.h"
#include "platform/ui/Window.h"
#include "src/ads/banzo/BanzoController.h"
#include "src/ads/banzo/BanzoOldSchoolSingleAdView.h"
#include "src/ads/banzo/BanzoOpener.h"

namespace banzo_test {
namespace {

using banzo::BanzoAd;
using banzo::BanzoOldSchoolSingleAdView;

std::string repeated(const std::string& text, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += text;
    return out;
}

class BannerTest : public BanzoTest {
protected:
    void SetUp() override {
        BanzoTest::SetUp();
        cacheIcons();
        server.setClickAnswer(server.fixture("click_answer.json"));
    }
    void TearDown() override {
        window.reset();
        BanzoTest::TearDown();
    }
    // The banner shown in a window at (0, 100).
    void show(const std::string& fixture = "text_ad.json", ui::Size size = ui::Size(320, 48)) {
        server.setAdFixture(fixture);
        view = requestBanner(size);
        // A flex ad reports 0.1 s after it is built.
        auto first = view->controller()->currentlyDisplayedAd();
        waitFor([&] { return !host->notices.empty() || first->state() == BanzoAd::kLoadingFlexAd; });
        if (first->state() == BanzoAd::kLoadingFlexAd) advance(0.1);
        ASSERT_EQ(nextNotice(), "didReceiveAd");
        window = std::make_shared<ui::Window>(ui::Rect(0, 0, 320, 480));
        view->setFrame(ui::Rect(0, 100, size.width, size.height));
        window->addSubview(view);
        window->makeKeyAndVisible();
        ad = view->controller()->currentlyDisplayedAd();
        for (auto& s : view->subviews())
            if (s->tag() == 1) banner = std::dynamic_pointer_cast<BanzoOldSchoolSingleAdView>(s);
        ASSERT_TRUE(banner || ad->flexAd());
    }
    // The clicks the server received, their bodies as JSON.
    std::vector<test::HTTPServerRequest> clicks() { return server.requests("/click/"); }
    // Waits until the click has been answered (or failed).
    void awaitAnswer() {
        waitFor([&] { return ad->state() == BanzoAd::kLoaded; });
    }

    std::shared_ptr<banzo::BanzoView> view;
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<BanzoAd> ad;
    std::shared_ptr<BanzoOldSchoolSingleAdView> banner;
};

TEST_F(BannerTest, ATapHighlightsRecordsAndPostsTheClick) {
    show();
    banner->displayIfNeeded();
    advance(2);
    window->touchesBeganAt({{30, 110}}, 1);
    EXPECT_TRUE(banner->touched());
    ASSERT_TRUE(banner->highlightView());
    EXPECT_EQ(banner->highlightView()->superview().get(), banner.get());
    EXPECT_EQ(banner->highlightView()->frame(), banner->bounds());
    EXPECT_FALSE(banner->highlightView()->isUserInteractionEnabled());
    EXPECT_EQ(banner->highlightView()->backgroundColor(), ui::Color::white(0.5f, 0.5f));
    advance(0.25);
    window->touchesEndedAt({{40.4, 120.6}}, 1.25);
    EXPECT_FALSE(banner->touched());
    EXPECT_FALSE(banner->highlightView()->superview());
    // The records went with the click, and are dropped.
    EXPECT_TRUE(banner->storedTouches().empty());
    ASSERT_TRUE(waitFor([&] { return clicks().size() == 1; }));
    auto post = clicks()[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, "/click/ta-1001");
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    auto body = formats::JSONDeserializer::deserializer()->deserializeAsDictionary(foundation::dataFromString(post.body));
    ASSERT_TRUE(body);
    EXPECT_EQ(*(*body)["interactions"].array(),
              (foundation::Array{foundation::Value("0,30,10,2.000000"), foundation::Value("1,40,21,2.250000")}));
    awaitAnswer();
    EXPECT_TRUE(ad->clicked());
    ASSERT_TRUE(ad->clickData());
    EXPECT_EQ((*ad->clickData())["redirect_url"].stringValue(), server.url("/landing.html"));
    // The opener goes to the answer's page, with its acquisition URL.
    EXPECT_EQ(ad->opener()->urlArray(), std::vector<std::string>{server.url("/landing.html")});
    EXPECT_EQ(ad->opener()->acquisitionURL(), server.url("/acquire"));
    EXPECT_EQ(ad->opener()->animation(), 2);
    EXPECT_EQ(ad->opener()->animationFromAdView(), view);
}

TEST_F(BannerTest, ATouchThatLeavesTheBannerIsNoClick) {
    show();
    window->touchesBeganAt({{100, 120}}, 1);
    EXPECT_TRUE(banner->touched());
    window->touchesMovedTo({{100, 90}}, 1.1);
    EXPECT_FALSE(banner->touched());
    window->touchesMovedTo({{100, 130}}, 1.2);
    EXPECT_TRUE(banner->touched());
    window->touchesEndedAt({{100, 200}}, 1.3);
    EXPECT_FALSE(banner->touched());
    EXPECT_EQ(banner->storedTouches(), (std::vector<std::string>{"0,100,20,0.000000", "1,100,100,0.000000"}));
    waitFor([] { return false; }, 0.2);
    EXPECT_TRUE(clicks().empty());
    EXPECT_FALSE(ad->clicked());
    // A cancelled touch clears the highlight and clicks nothing either.
    window->touchesBeganAt({{100, 120}}, 2);
    window->touchesCancelledAt(2.1);
    EXPECT_FALSE(banner->touched());
    EXPECT_TRUE(clicks().empty());
}

TEST_F(BannerTest, AnAnswerIsReplayedWithoutAnotherPost) {
    show();
    ad->click();
    awaitAnswer();
    ASSERT_EQ(clicks().size(), 1u);
    auto first = ad->clickData();
    ad->click();
    EXPECT_EQ(ad->state(), BanzoAd::kLoaded);
    EXPECT_EQ(ad->clickData(), first);
    waitFor([] { return false; }, 0.2);
    EXPECT_EQ(clicks().size(), 1u);
}

// As many bytes, or values, as a click's answer may be are an answer (the object, its member and
// the zeros).
class AnswersAtTheCap : public BannerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AnswersAtTheCap, AreTaken) {
    const std::string body = GetParam()
                                 ? R"({"pad":")" + std::string(BanzoAd::kMaximumClickReplyLength - 10, 'x') + R"("})"
                                 : R"({"zeros":[0)" + repeated(",0", BanzoAd::kMaximumClickReplyLength / 8 - 3) + "]}";
    show();
    server.setClickAnswer(body);
    ad->click();
    ASSERT_TRUE(waitFor([&] { return clicks().size() == 1; }));
    awaitAnswer();
    EXPECT_TRUE(ad->clicked());
    ASSERT_TRUE(ad->clickData());
    EXPECT_TRUE(ad->clickData()->find(GetParam() ? "pad" : "zeros"));
}

INSTANTIATE_TEST_SUITE_P(BytesOrValues, AnswersAtTheCap, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Bytes" : "Values"; });

TEST_F(BannerTest, AnswersThatFailTheClick) {
    struct Case {
        std::string name, body;
        int status;
    };
    const std::vector<Case> cases = {
        {"empty", "", 200},
        {"not JSON", "<html>thanks</html>", 200},
        {"a JSON list", R"(["redirect_url"])", 200},
        {"a JSON text", R"("http://127.0.0.1:9/")", 200},
        {"server error", "{}", 500},
        // More than a click's answer may be, in bytes or in values (the object, its member, the zeros).
        {"a byte too long", R"({"pad":")" + std::string(BanzoAd::kMaximumClickReplyLength - 9, 'x') + R"("})", 200},
        {"a value too many", R"({"zeros":[0)" + repeated(",0", BanzoAd::kMaximumClickReplyLength / 8 - 2) + "]}", 200},
    };
    show();
    std::size_t posts = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.setClickAnswer(c.body, c.status);
        ad->click();
        ++posts;
        ASSERT_TRUE(waitFor([&] { return clicks().size() == posts; }));
        awaitAnswer();
        // Nothing kept: the next tap starts over with a new post.
        EXPECT_FALSE(ad->clicked());
        EXPECT_FALSE(ad->clickData());
        EXPECT_TRUE(ad->opener()->urlArray().empty());
        if (c.name == "a byte too long") {
            EXPECT_EQ(ad->clickFailure(), "the answer is longer than the 65536 bytes the download takes");
        }
        if (c.name == "a value too many") {
            EXPECT_EQ(ad->clickFailure(), "Banzo's ad server answered the click with more than a click's answer may be: "
                                          "Could not scan document. It holds more than the 8192 values its reader builds.");
        }
    }
    // An object without a page to open is kept as the answer, but nothing opens.
    server.setClickAnswer(R"({"acquisition_url":"x"})");
    ad->click();
    ASSERT_TRUE(waitFor([&] { return clicks().size() == posts + 1; }));
    awaitAnswer();
    EXPECT_TRUE(ad->clicked());
    EXPECT_TRUE(ad->opener()->urlArray().empty());
}

TEST_F(BannerTest, AnAdWithItsOwnActionOpensItWithoutAPost) {
    show("opener_flex_ad.json", ui::Size(300, 250));
    ASSERT_TRUE(ad->openerIsSet());
    ad->clickWithData(foundation::Dictionary{{"interactions", foundation::Array{}}});
    EXPECT_EQ(ad->state(), BanzoAd::kLoaded);
    // The click URL is the opener's accounting ping, posted once with the click's data.
    ASSERT_TRUE(waitFor([&] { return clicks().size() == 1; }));
    EXPECT_EQ(clicks()[0].method, "POST");
    EXPECT_EQ(clicks()[0].body, R"({"interactions":[]})");
    ad->click();
    waitFor([] { return false; }, 0.2);
    EXPECT_EQ(clicks().size(), 1u);
}

TEST_F(BannerTest, PulseThenSpinnerThenRestore) {
    show();
    auto icon = banner->actionIconView();
    ASSERT_TRUE(icon);
    EXPECT_EQ(banner->clickAnimationView(), icon);
    EXPECT_EQ(icon->frame(), ui::Rect(320 - 4 - 24, 12, 24, 24));
    // The virtual clock stands while the answer comes: it lands while the pulse runs.
    window->tap({100, 120}, 1);
    EXPECT_FALSE(banner->isUserInteractionEnabled());
    EXPECT_TRUE(banner->animatingForClick());
    auto pulse = std::dynamic_pointer_cast<const ui::KeyframeAnimation>(
        icon->layer().animationForKey(banzo::BanzoSingleAdView::kPulseAnimationKey));
    ASSERT_TRUE(pulse);
    EXPECT_EQ(pulse->keyPath(), ui::kLayerKeyTransform);
    EXPECT_EQ(pulse->keyTimes(), (std::vector<double>{0, 0.3, 1}));
    EXPECT_EQ(pulse->duration(), 0.5);
    EXPECT_FALSE(pulse->isRemovedOnCompletion());
    awaitAnswer();
    // Answered while pulsing: the pulse goes at once, the spinner shows 0.3 s later, and the
    // banner comes back 0.3 s after that.
    EXPECT_FALSE(icon->layer().animationForKey(banzo::BanzoSingleAdView::kPulseAnimationKey));
    EXPECT_FALSE(banner->spinner());
    advance(0.3);
    ASSERT_TRUE(banner->spinner());
    EXPECT_EQ(banner->spinner()->superview(), banner);
    EXPECT_EQ(banner->spinner()->center(), icon->center());
    EXPECT_TRUE(banner->spinner()->isAnimating());
    EXPECT_FALSE(banner->isUserInteractionEnabled());
    advance(0.29);
    EXPECT_TRUE(banner->spinner());
    advance(0.02);
    EXPECT_FALSE(banner->spinner());
    EXPECT_TRUE(banner->isUserInteractionEnabled());
}

TEST_F(BannerTest, AnAnswerAfterThePulseRestoresInAThirdOfASecond) {
    show();
    server.holdClicks(true);
    banner->clickDidHappen();
    advance(0.5); // the pulse ends
    EXPECT_FALSE(banner->spinner());
    advance(0.3); // the spinner shows
    ASSERT_TRUE(banner->spinner());
    EXPECT_FALSE(banner->animatingForClick());
    server.holdClicks(false);
    awaitAnswer();
    EXPECT_TRUE(banner->spinner());
    advance(0.3);
    EXPECT_FALSE(banner->spinner());
    EXPECT_TRUE(banner->isUserInteractionEnabled());
}

TEST_F(BannerTest, TouchRecordsAndTheirHistory) {
    show();
    window->touchesBeganAt({{12.6, 130.4}}, 1);
    const auto& touch = *window->activeTouches().at(0);
    auto records = banzo::BanzoSingleAdView::recordTouch(touch, false, *banner, 0, nullptr);
    EXPECT_EQ(records, std::vector<std::string>{"0,13,30,0.000000"});
    EXPECT_GE(records.capacity(), 2u);
    records = banzo::BanzoSingleAdView::recordTouch(touch, true, *banner, 1.5, &records);
    EXPECT_EQ(records, (std::vector<std::string>{"0,13,30,0.000000", "1,13,30,1.500000"}));
    window->touchesCancelledAt(1.1);
}

// ---- Drawing ----

std::uint32_t rgb(std::uint32_t rgba) { return rgba >> 8; }

TEST_F(BannerTest, TheTextAdAsDrawn) {
    host->implement({BanzoDelegateMethod::AdBackgroundColorForAd, BanzoDelegateMethod::PrimaryTextColorForAd});
    host->background = ui::Color::rgb(0, 0, 1);
    host->primary = ui::Color::rgb(1, 0, 0);
    show();
    auto picture = banner->renderedImage();
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->size(), ui::Size(320, 48));
    // The glossy background: half the base colour over white at the top, the base colour
    // itself from 7/16 of the height down.
    std::uint32_t top = rgb(picture->pixelAt(200, 0));
    EXPECT_NEAR(static_cast<int>(top & 0xff), 255, 3);
    EXPECT_NEAR(static_cast<int>((top >> 16) & 0xff), 128, 6);
    EXPECT_EQ(rgb(picture->pixelAt(200, 30)), 0x0000ffu);
    EXPECT_EQ(rgb(picture->pixelAt(200, 47)), 0x0000ffu);
    // The tile at x = 4, centred: the fixture's tile colour inside it.
    auto tile = ad->userImage();
    std::uint32_t tileColour = rgb(tile->pixelAt(19, 19));
    EXPECT_EQ(rgb(picture->pixelAt(4 + 19, 5 + 19)), tileColour);
    // The action icon at the right edge, drawn by its own view.
    std::uint32_t iconColour = rgb(ad->actionImage()->pixelAt(12, 12));
    EXPECT_EQ(rgb(picture->pixelAt(320 - 4 - 12, 24)), iconColour);
    // The text in the primary colour somewhere in its box; the box itself as laid out.
    auto layout = banner->textLayout(*ad);
    EXPECT_EQ(layout.textRect.x(), 4 + 39 + 8);
    EXPECT_LE(layout.textRect.maxX(), 320 - 4 - 24 - 8);
    bool red = false;
    for (int y = static_cast<int>(layout.textRect.y()); y < static_cast<int>(layout.textRect.maxY()) && !red; ++y)
        for (int x = static_cast<int>(layout.textRect.x()); x < static_cast<int>(layout.textRect.maxX()) && !red; ++x) {
            std::uint32_t p = rgb(picture->pixelAt(x, y));
            red = ((p >> 16) & 0xff) > 200 && (p & 0xff) < 60;
        }
    EXPECT_TRUE(red);
    EXPECT_TRUE(banner->dateOfFirstRender());
}

TEST_F(BannerTest, OneLineOfTextGetsTheSecondLine) {
    show();
    struct Case {
        std::string text;
        bool secondLine;
    };
    for (const auto& c : std::vector<Case>{
             {"Tides", true},
             {"Harbour tide tables, free for a week, with moon phases and surf reports for every beach", false}}) {
        SCOPED_TRACE(c.text);
        // The ad's text as the server would have sent it.
        std::string body = foundation::replacingOccurrences(server.fixture("text_ad.json"),
                                                            "Harbour tide tables, free for a week", c.text);
        server.setAd(body);
        std::size_t seen = host->notices.size();
        auto other = requestBanner();
        ASSERT_EQ(nextNotice(seen), "didReceiveAd");
        auto otherAd = other->controller()->currentlyDisplayedAd();
        auto layout = banner->textLayout(*otherAd);
        EXPECT_EQ(!layout.secondLine.empty(), c.secondLine);
        if (c.secondLine) {
            EXPECT_EQ(layout.secondLine, "Ads by Banzo");
            // Right-aligned to the text's right limit, 4 points under the text.
            EXPECT_NEAR(layout.secondLineRect.maxX(), 320 - 4 - 24 - 8, 1e-9);
            EXPECT_NEAR(layout.secondLineRect.y(), layout.textRect.maxY() + 4, 1e-9);
            // The block is centred.
            EXPECT_NEAR(layout.textRect.y() + (layout.secondLineRect.maxY() - layout.textRect.y()) / 2, 24, 1e-9);
        } else {
            EXPECT_GT(layout.textRect.height(), 24);
            EXPECT_NEAR(layout.textRect.y() + layout.textRect.height() / 2, 24, 1e-9);
        }
    }
}

TEST_F(BannerTest, AnImageBannerFiresItsPixelsOnce) {
    show("banner_ad.json");
    EXPECT_EQ(ad->medium(), BanzoAd::kMediumImage);
    auto picture = banner->renderedImage();
    EXPECT_EQ(rgb(picture->pixelAt(160, 24)), rgb(ad->userImage()->pixelAt(160, 24)));
    banner->setNeedsDisplay();
    banner->displayIfNeeded();
    banner->renderedImage();
    EXPECT_TRUE(ad->accountingPixelLoaded());
    ASSERT_TRUE(waitFor([&] { return server.count("/pixel/") == 2; }));
    waitFor([] { return false; }, 0.2);
    EXPECT_EQ(server.count("/pixel/cpm"), 1);
    EXPECT_EQ(server.count("/pixel/track"), 1);
}

TEST_F(BannerTest, TheBevelAroundATile) {
    auto image = ui::Image::filled(20, 20, 0, 0, 0);
    EXPECT_EQ(BanzoOldSchoolSingleAdView::sizeWithBevelsAndRoundedCornersForImage(image), ui::Size(21, 21));
    EXPECT_EQ(BanzoOldSchoolSingleAdView::rectForTileImage(image, ui::Rect(0, 0, 320, 49)), ui::Rect(6, 14, 21, 21));
    auto canvas = std::make_shared<ui::View>(ui::Rect(0, 0, 40, 40));
    canvas->setBackgroundColor(ui::Color::rgb(1, 0, 0));
    struct Tile : ui::View {
        std::shared_ptr<ui::Image> image;
        using ui::View::View;
        void drawRect(ui::GraphicsContext& context, const ui::Rect&) override {
            BanzoOldSchoolSingleAdView::drawTileImage(context, image, ui::Rect(10, 10, 21, 21));
        }
    };
    auto tile = std::make_shared<Tile>(ui::Rect(0, 0, 40, 40));
    tile->image = image;
    canvas->addSubview(tile);
    auto picture = canvas->renderedImage();
    // Inside: the image; its rounded corner lets the background through.
    EXPECT_EQ(rgb(picture->pixelAt(20, 20)), 0x000000u);
    EXPECT_EQ(rgb(picture->pixelAt(10, 10)), 0xff0000u);
    // The bevel is darker along the top than along the bottom.
    auto grey = [](std::uint32_t p) { return static_cast<int>((p >> 8) & 0xff); };
    int topEdge = grey(rgb(picture->pixelAt(20, 10)));
    int bottomEdge = grey(rgb(picture->pixelAt(20, 30)));
    EXPECT_LT(topEdge, bottomEdge);
}

} // namespace
} // namespace banzo_test
