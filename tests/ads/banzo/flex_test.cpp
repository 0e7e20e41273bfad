// Flex ads built from markup: the values read from it and their defaults, the views and
// animations built or left out, the load and failure reports (images from the loopback server),
// and the container and leaf views under a finger.
#include "banzo_fixture.h"

#include "platform/ui/Event.h"
#include "platform/ui/Window.h"
#include "src/ads/banzo/BanzoController.h"
#include "src/ads/banzo/BanzoDelegateWrapper.h"
#include "src/ads/banzo/BanzoFlexAd.h"
#include "src/ads/banzo/BanzoFlexAdContainerView.h"
#include "src/ads/banzo/BanzoFlexViews.h"
#include "src/ads/banzo/BanzoFlexWebView.h"
#include "src/ads/banzo/BanzoModalViewController.h"
#include "src/ads/banzo/BanzoMovieView.h"
#include "src/ads/banzo/BanzoOpener.h"
#include "src/ads/banzo/BanzoView.h"

#include <cmath>

namespace banzo_test {
namespace {

using banzo::BanzoAd;
using banzo::BanzoFlexAd;
using foundation::Dictionary;
using foundation::Value;

class FlexRecorder : public banzo::BanzoFlexAdDelegate {
public:
    void flexAdDidLoad(const std::shared_ptr<BanzoFlexAd>&) override { events.push_back("loaded"); }
    void flexAdDidFailLoadWithError(const std::shared_ptr<BanzoFlexAd>&,
                                    const std::optional<foundation::Error>& error) override {
        events.push_back(error ? "failed " + error->domain + " " + std::to_string(error->code) : "failed");
    }
    std::vector<std::string> events;
};

Dictionary json(const std::string& text) {
    auto parsed = formats::JSONDeserializer::deserializer()->deserializeAsDictionary(foundation::dataFromString(text));
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(Dictionary());
}

class FlexTest : public BanzoTest {
protected:
    void TearDown() override {
        window.reset();
        ad.reset();
        BanzoTest::TearDown();
    }
    std::shared_ptr<BanzoFlexAd> build(const std::string& markup, ui::Rect frame = ui::Rect(0, 0, 320, 48)) {
        ad = BanzoFlexAd::create(json(markup), recorder, {}, frame);
        return ad;
    }
    std::shared_ptr<banzo::BanzoFlexAdContainerView> container() { return ad->containerView(); }
    template <class V> std::shared_ptr<V> view(std::size_t index) {
        auto subviews = container()->subviews();
        return index < subviews.size() ? std::dynamic_pointer_cast<V>(subviews[index]) : nullptr;
    }
    void show() {
        window = std::make_shared<ui::Window>(ui::Rect(0, 0, 320, 480));
        window->addSubview(container());
        window->makeKeyAndVisible();
    }

    std::shared_ptr<FlexRecorder> recorder = std::make_shared<FlexRecorder>();
    std::shared_ptr<BanzoFlexAd> ad;
    std::shared_ptr<ui::Window> window;
};

TEST_F(FlexTest, MarkupWithoutImagesReportsLoadedATenthOfASecondLater) {
    build(R"({"v":[{"t":"P","f":[0,0,10,10]}]})");
    EXPECT_TRUE(recorder->events.empty());
    EXPECT_TRUE(ad->decodedMarkup());
    advance(0.05);
    EXPECT_TRUE(recorder->events.empty());
    advance(0.06);
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"loaded"}));
    EXPECT_FALSE(ad->decodedMarkup());
}

TEST_F(FlexTest, TouchableAreaNarrowerThanAFingerIsTheWholeContainer) {
    struct Case {
        const char* ta;
        ui::Rect area;
    } cases[] = {
        {"[0,0,320,43]", ui::Rect(0, 0, 320, 48)},
        {"[0,0,44,44]", ui::Rect(0, 0, 44, 44)},
        {"[10,2,43.9,46]", ui::Rect(0, 0, 320, 48)},
        {"\"wide\"", ui::Rect(0, 0, 320, 48)},
        {"[0,0,\"nan\",50]", ui::Rect(0, 0, 320, 48)},
    };
    for (const auto& c : cases) {
        build(std::string(R"({"ta":)") + c.ta + "}");
        EXPECT_EQ(container()->touchableArea(), c.area) << c.ta;
    }
}

TEST_F(FlexTest, AnAssetTableEntryThatIsNoDictionaryFailsTheAd) {
    for (const char* markup : {R"({"$":{"logo":"http://127.0.0.1:9/a.png"},"v":[{"t":"P"}]})",
                               R"({"$":["logo"],"v":[{"t":"P"}]})", R"({"$":{"logo":{"u":7}},"v":[{"t":"P"}]})"}) {
        recorder->events.clear();
        build(markup);
        EXPECT_EQ(recorder->events, (std::vector<std::string>{"failed kBanzoFlexAdErrorDomain -1"})) << markup;
        EXPECT_TRUE(container()->subviews().empty()) << markup;
        advance(0.2);
        EXPECT_EQ(recorder->events.size(), 1u) << markup;
    }
}

TEST_F(FlexTest, EachViewLeftOutByItsRule) {
    for (const char* element : {R"("label")", R"({"f":[0,0,1,1]})", R"({"t":7})", R"({"t":"zz"})", R"({"t":"i"})",
                                R"({"t":"i","$":3})", R"({"t":"p","pr":"x"})"}) {
        build(std::string(R"({"v":[)") + element + R"(,{"t":"P","ut":"kept"}]})");
        ASSERT_EQ(container()->subviews().size(), 1u) << element;
        EXPECT_EQ(view<banzo::BanzoPlainView>(0)->uiTag(), "kept") << element;
    }
}

TEST_F(FlexTest, NumbersMustBeFiniteAndIntegersMustFitTheirField) {
    struct Case {
        Value value;
        double number;
        long long integer;
    } cases[] = {
        {Value("nan"), 9, 9},          {Value("inf"), 9, 9},     {Value("1e999"), 9, 9},
        {Value(std::nan("")), 9, 9},   {Value(2.5), 2.5, 2},     {Value("3.5"), 3.5, 3},
        {Value(1e12), 1e12, 9},        {Value(-1e10), -1e10, 9}, {Value(foundation::Array{}), 9, 9},
        {Value(7LL), 7, 7},            {Value(1LL << 40), double(1LL << 40), 9},
    };
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(BanzoFlexAd::floatWithValue(c.value, 9), c.number) << c.value.stringValue();
        EXPECT_EQ(BanzoFlexAd::integerWithValue(c.value, 9), c.integer) << c.value.stringValue();
    }
    build(R"({"v":[{"t":"l","x":"Hi","nol":1e12,"fs":"inf","mfs":"nan"}]})");
    auto label = view<banzo::BanzoLabelView>(0);
    ASSERT_TRUE(label);
    EXPECT_EQ(label->numberOfLines(), 1);
    EXPECT_EQ(label->font()->pointSize(), ui::Font::systemFontSize());
    EXPECT_EQ(label->minimumFontSize(), 8.0);
}

TEST_F(FlexTest, ColoursAndGeometryReadWholeOrNotAtAll) {
    const auto fallback = ui::Color::rgb(0, 0, 1);
    EXPECT_EQ(BanzoFlexAd::colorWithValue(json(R"({"c":[1,0,0]})")["c"], fallback), fallback);
    EXPECT_EQ(BanzoFlexAd::colorWithValue(json(R"({"c":[1,0,0,"1"]})")["c"], fallback), fallback);
    EXPECT_EQ(BanzoFlexAd::colorWithValue(json(R"({"c":[1,0,0,0.5]})")["c"], fallback), ui::Color::rgb(1, 0, 0, 0.5f));
    EXPECT_EQ(BanzoFlexAd::pointWithValue(json(R"({"p":[1]})")["p"], ui::Point{3, 4}), (ui::Point{3, 4}));
    EXPECT_EQ(BanzoFlexAd::affineTransformWithValue(json(R"({"m":[2,3,0,4,5,0,6,7,1]})")["m"], {}),
              (ui::AffineTransform{2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(BanzoFlexAd::arrayWithColor(ui::Color::white(0.25f, 0.5f)),
              (foundation::Array{Value(0.25), Value(0.25), Value(0.25), Value(0.5)}));
    EXPECT_FALSE(BanzoFlexAd::arrayWithColor(std::nullopt));
}

TEST_F(FlexTest, AGivenInitialAlphaIsAlsoTheGradientsEndPoint) {
    build(R"({"v":[{"t":"bg","ia":0.2},{"t":"bg","br":"round"},{"t":"bg"}]})");
    auto given = view<banzo::BanzoGradientView>(0);
    ASSERT_TRUE(given);
    EXPECT_FLOAT_EQ(given->initialAlpha(), 0.2f);
    EXPECT_FLOAT_EQ(given->endPoint(), 0.2f);
    EXPECT_EQ(given->layer().cornerRadius, 0);
    EXPECT_EQ(view<banzo::BanzoGradientView>(1)->layer().cornerRadius, 6.5);
    EXPECT_FLOAT_EQ(view<banzo::BanzoGradientView>(2)->initialAlpha(), 0.5f);
    EXPECT_FLOAT_EQ(view<banzo::BanzoGradientView>(2)->endPoint(), 0.4375f);
}

TEST_F(FlexTest, KeyframeAnimationsNeedMatchingTimesAndTimingFunctions) {
    struct Case {
        const char* extra;
        bool built;
    } cases[] = {
        {"", true},
        {R"(,"kt":[0,0.5,1])", true},
        {R"(,"kt":[0,0.5,0.9])", false},
        {R"(,"kt":[0.1,0.5,1])", false},
        {R"(,"kt":[0,1])", false},
        {R"(,"tfs":["l","io"])", true},
        {R"(,"tfs":["l","io","o"])", false},
        {R"(,"tfs":["l",1])", false},
        {R"(,"kp":"frame")", false},
    };
    for (const auto& c : cases) {
        build(std::string(R"({"v":[{"t":"P","a":[{"t":"K","kp":"opacity","vt":"F","vs":[0,0.5,1])") + c.extra +
              "}]}]}");
        EXPECT_EQ(view<banzo::BanzoPlainView>(0)->animation() != nullptr, c.built) << c.extra;
    }
}

TEST_F(FlexTest, AGroupLastsUntilItsLatestMemberEndsAndAStoppedMemberAddsNothing) {
    struct Case {
        const char* animations;
        double duration;
    } cases[] = {
        {R"([{"t":"B","kp":"opacity","vt":"F","d":0.25,"bt":1,"rc":2,"s":1}])", 1.5},
        {R"([{"t":"B","kp":"opacity","vt":"F","d":0.25,"bt":1,"rc":2,"s":1},
             {"t":"B","kp":"position","vt":"P","d":5,"s":0}])", 1.5},
        {R"([{"t":"B","kp":"opacity","vt":"F","d":1,"s":2}])", 0.5},
    };
    for (const auto& c : cases) {
        build(std::string(R"({"v":[{"t":"P","a":)") + c.animations + "}]}");
        auto group = view<banzo::BanzoPlainView>(0)->animation();
        ASSERT_TRUE(group) << c.animations;
        EXPECT_DOUBLE_EQ(group->durationSet(), c.duration) << c.animations;
        EXPECT_TRUE(std::isfinite(group->duration()));
    }
    build(R"({"v":[{"t":"P","a":[{"t":"B","kp":"opacity","vt":"F"}],"ag":{"d":4}}]})");
    EXPECT_DOUBLE_EQ(view<banzo::BanzoPlainView>(0)->animation()->durationSet(), 4);
    build(R"({"v":[{"t":"P","a":[{"t":"X","kp":"opacity","vt":"F"},{"t":"B","kp":"opacity","vt":"Q"}]}]})");
    EXPECT_FALSE(view<banzo::BanzoPlainView>(0)->animation());
}

TEST_F(FlexTest, AnimationsStartTogetherAtFirstDisplay) {
    build(R"({"v":[{"t":"P","a":[{"t":"B","kp":"opacity","vt":"F"}]},{"t":"l","a":[{"t":"B","kp":"opacity","vt":"F"}]}]})");
    EXPECT_TRUE(view<banzo::BanzoPlainView>(0)->layer().animations().empty());
    const int before = ui::Transaction::committedCount();
    container()->recordFirstRenderIfNecessary();
    container()->recordFirstRenderIfNecessary();
    EXPECT_EQ(view<banzo::BanzoPlainView>(0)->layer().animations().size(), 1u);
    EXPECT_EQ(view<banzo::BanzoLabelView>(1)->layer().animations().size(), 1u);
    EXPECT_EQ(ui::Transaction::committedCount(), before + 1);
}

TEST_F(FlexTest, ImagesFromTheServerLoadTheAdAndEachFailureReports) {
    const auto bytes = *ui::Image::filled(4, 4, 200, 0, 0)->pngRepresentation();
    const std::string png(bytes.begin(), bytes.end());
    server.route("/img/good.png", [png](const test::HTTPServerRequest&) {
        return test::HTTPServerReply::ok(png, {{"Content-Type", "image/png"}});
    });
    server.route("/img/text.png", [](const test::HTTPServerRequest&) { return test::HTTPServerReply::ok("not an image"); });
    const std::string good = R"({"u":")" + server.url("/img/good.png") + R"("})";
    build(R"({"$":{"a":)" + good + R"(,"b":)" + good + R"(},"v":[{"t":"i","$":"a"},{"t":"i","$":"b","b":true}]})");
    EXPECT_EQ(ad->downloadCount(), 2);
    waitFor([&] { return !recorder->events.empty(); });
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"loaded"}));
    EXPECT_TRUE(view<banzo::BanzoImageView>(0)->image());
    EXPECT_FLOAT_EQ(view<banzo::BanzoImageView>(1)->bevelWidth(), 0.5f);

    recorder->events.clear();
    build(R"({"$":{"gone":{"u":")" + server.url("/static/none.png") + R"("},"text":{"u":")" +
          server.url("/img/text.png") + R"("}},"v":[{"t":"i","$":"gone"},{"t":"i","$":"text"}]})");
    waitFor([&] { return recorder->events.size() >= 2; });
    advance(0.2);
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"failed", "failed"}));
}

TEST_F(FlexTest, TouchesAreIgnoredUntilTheIgnoreTimeHasPassed) {
    build(R"({"itid":0.5,"ta":[0,0,160,48]})");
    show();
    container()->recordFirstRenderIfNecessary();
    advance(0.4);
    window->touchesBeganAt({{10, 10}}, 1);
    EXPECT_FALSE(container()->touched());
    window->touchesEndedAt({{10, 10}}, 1.1);
    EXPECT_FALSE(container()->userInteractionHistory());
    advance(0.2);
    window->touchesBeganAt({{10, 10}}, 2);
    EXPECT_TRUE(container()->touched());
    window->touchesEndedAt({{10, 10}}, 2.1);
    auto history = container()->userInteractionHistory();
    ASSERT_TRUE(history);
    EXPECT_EQ((*history)["touches"].count(), 2u);
    // Inside the container, outside its touchable area.
    window->touchesBeganAt({{200, 10}}, 3);
    EXPECT_FALSE(container()->touched());
    window->touchesEndedAt({{200, 10}}, 3.1);
    EXPECT_EQ((*container()->userInteractionHistory())["touches"].count(), 2u);
}

TEST_F(FlexTest, ClickInteractionsGatherTaggedHistoriesDepthFirst) {
    build(R"({"v":[{"t":"P","f":[0,0,40,48],"ut":"left"},{"t":"P","f":[40,0,40,48]},
                   {"t":"p","f":[80,0,100,48],"p":[{"v":[{"t":"P","f":[0,0,50,48],"ut":"left"}]},{"v":[]}]},
                   {"t":"l","f":[200,0,40,48],"ut":"never"}]})");
    show();
    container()->recordFirstRenderIfNecessary();
    // Even with no ignore time, a touch at the very moment of first display is not taken.
    window->touchesBeganAt({{10, 10}}, 0.5);
    EXPECT_FALSE(container()->touched());
    window->touchesCancelledAt(0.6);
    advance(0.1);
    window->touchesBeganAt({{10, 10}}, 1);
    window->touchesEndedAt({{10, 10}}, 1.1);
    window->touchesBeganAt({{50, 10}}, 2);
    window->touchesEndedAt({{50, 10}}, 2.1);
    auto interactions = container()->gatherInteractionHistory();
    EXPECT_EQ(interactions.keys(), (std::vector<std::string>{"container", "left", "scroll"}));
    EXPECT_EQ(interactions["container"]["touches"].count(), 4u);
    EXPECT_EQ(interactions["left"]["touches"].count(), 3u);
    // The paged area's page view came later with the same tag and has touched nothing.
    interactions.remove("left");
    auto paged = view<banzo::BanzoPagingScrollView>(2);
    auto inner = std::dynamic_pointer_cast<banzo::BanzoPlainView>(paged->touchForwardingView()->subviews().at(0));
    EXPECT_FALSE(inner->userInteractionHistory());
}

TEST_F(FlexTest, PagedAreaRecordsPageChangesAndHidesItsControlForOnePage) {
    build(R"({"v":[{"t":"p","f":[0,0,100,48],"p":[{"v":[]},{"v":[]}]},{"t":"p","f":[0,0,100,48],"p":[{"v":[]}]},
                   {"t":"p","p":[{"v":[]},{"v":[]}]}]})");
    show();
    container()->recordFirstRenderIfNecessary();
    auto two = view<banzo::BanzoPagingScrollView>(0);
    EXPECT_FALSE(two->pageControl()->isHidden());
    EXPECT_TRUE(view<banzo::BanzoPagingScrollView>(1)->pageControl()->isHidden());
    advance(0.75);
    two->scrollView()->drag(ui::Point{100, 0});
    ASSERT_EQ(two->storedScrolls().size(), 1u);
    EXPECT_EQ(two->storedScrolls()[0], "1,0.750000");
    EXPECT_EQ(two->pageControl()->currentPage(), 1);
    // No "f": a zero frame, no width to count pages by.
    auto flat = view<banzo::BanzoPagingScrollView>(2);
    flat->scrollView()->drag(ui::Point{100, 0});
    EXPECT_TRUE(flat->storedScrolls().empty());
}

TEST_F(FlexTest, NoticesAndDestructionReachTheTree) {
    build(R"({"$":{"a":{"u":"http://127.0.0.1:9/a.png"}},"v":[{"t":"i","$":"a"}]})");
    auto image = view<banzo::BanzoImageView>(0);
    EXPECT_EQ(image->flexAd(), ad);
    ad->willPresentFullScreenModal();
    ad.reset();
    EXPECT_FALSE(image->flexAd());
}


// A page whose banzo.init keeps what it got and answers "ready" with the data's own "ok", as a
// real creative would; with `answers` false it never answers.
std::string elementPage(bool answers = true) {
    return std::string("<html><head><script>\n"
                       "var banzo = { events: [], onEvent: function (name) { banzo.events.push(name); },\n"
                       "  init: function (data, sdk) { window.got = JSON.stringify(data); window.sdk = JSON.stringify(sdk);\n") +
           (answers ? "    location.href = 'banzo://ready?success=' + (data && data.ok ? 'true' : 'false');\n" : "") +
           "  } };\n</script></head><body>Tide tables</body></html>";
}

// Stands between a flex ad and its ad record, counting the failures on their way through.
class FailureCounter : public banzo::BanzoFlexAdDelegate {
public:
    explicit FailureCounter(std::shared_ptr<BanzoAd> ad) : ad_(std::move(ad)) {}
    void flexAdDidLoad(const std::shared_ptr<BanzoFlexAd>& flex) override { ad_->flexAdDidLoad(flex); }
    void flexAdDidFailLoadWithError(const std::shared_ptr<BanzoFlexAd>& flex,
                                    const std::optional<foundation::Error>& error) override {
        ++failures;
        ad_->flexAdDidFailLoadWithError(flex, error);
    }
    std::atomic<int> failures{0};

private:
    std::shared_ptr<BanzoAd> ad_;
};

// Through the banner: the ad server answers a flex ad whose two images both fail (one 404, one
// no image). Each image reports to the ad record, and the host hears of the ad failing once, both
// for the first ad and for a refresh (which keeps the old banner).
TEST_F(FlexTest, TwoFailingImagesReportTwiceAndTheHostIsToldOnce) {
    cacheIcons();
    std::atomic<bool> holdImages{true};
    auto held = [&](test::HTTPServerReply reply) {
        return [&holdImages, reply](const test::HTTPServerRequest&) {
            while (holdImages) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return reply;
        };
    };
    server.route("/static/iphone/tiles/gone.png", held(test::HTTPServerReply::status_(404, "Not Found")));
    server.route("/img/text.png", held(test::HTTPServerReply::ok("not an image", {{"Content-Type", "image/png"}})));
    struct Case {
        bool refresh;
        std::vector<std::string> notices;
    } cases[] = {
        {false, {"didFailToReceiveAd"}},
        {true, {"didReceiveAd", "didFailToReceiveRefreshedAd"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refresh ? "refresh" : "first ad");
        host->notices.clear();
        holdImages = true;
        const int imagesBefore = server.count("/static/iphone/tiles/gone.png") + server.count("/img/text.png");
        std::shared_ptr<banzo::BanzoView> banner;
        std::shared_ptr<BanzoAd> record;
        if (c.refresh) {
            server.setAdFixture("text_ad.json");
            banner = requestBanner();
            ASSERT_EQ(nextNotice(), "didReceiveAd");
            server.setAdFixture("flex_failing_images_ad.json");
            advance(30);
            advance(0.01);
            waitFor([&] { return (record = banner->controller()->loadingAd()) && record->flexAd(); });
        } else {
            server.setAdFixture("flex_failing_images_ad.json");
            banner = requestBanner();
            waitFor([&] { return (record = banner->controller()->currentlyDisplayedAd()) && record->flexAd(); });
        }
        ASSERT_TRUE(record && record->flexAd());
        auto flex = record->flexAd();
        EXPECT_EQ(flex->downloadCount(), 2);
        auto counter = std::make_shared<FailureCounter>(record);
        flex->setDelegate(counter);
        holdImages = false;
        waitFor([&] { return counter->failures == 2; });
        waitFor([&] { return foundation::backgroundWorkCount() == 0 &&
                   banzo::BanzoURLDownload::backgroundDownloadCount() == 0; }, 5);
        advance(0.2);
        EXPECT_EQ(counter->failures, 2);
        EXPECT_EQ(server.count("/static/iphone/tiles/gone.png") + server.count("/img/text.png") - imagesBefore, 2);
        EXPECT_EQ(host->notices, c.notices);
        EXPECT_EQ(record->state(), BanzoAd::kFailed);
        // The failed ad is let go of; a refreshed one leaves the earlier banner showing.
        EXPECT_NE(banner->controller()->currentlyDisplayedAd(), record);
        EXPECT_FALSE(banner->controller()->loadingAd());
        EXPECT_EQ(banner->controller()->currentlyDisplayedAd() != nullptr, c.refresh);
    }
}

class FlexElementTest : public FlexTest {
protected:
    void SetUp() override {
        FlexTest::SetUp();
        server.route("/element.html", [](const test::HTTPServerRequest&) {
            return test::HTTPServerReply::ok(elementPage(), {{"Content-Type", "text/html"}});
        });
        server.route("/silent.html", [](const test::HTTPServerRequest&) {
            return test::HTTPServerReply::ok(elementPage(false), {{"Content-Type", "text/html"}});
        });
    }
    std::shared_ptr<banzo::BanzoFlexWebView> web(std::size_t index = 0) { return view<banzo::BanzoFlexWebView>(index); }
    std::string markupFor(const std::string& element) { return R"({"v":[)" + element + "]}"; }
};

TEST_F(FlexElementTest, AWebElementIsReadyWhenItsPageIsOrWhenThePageSaysSo) {
    struct Case {
        std::string element;
        std::string outcome;
        // A failure's reason, as the ad keeps it with the element's address (part of it).
        std::string reason = "";
        // Only a page that loads and never answers waits for its answer.
        bool waitsForAnswer = false;
    } cases[] = {
        {R"({"t":"wv","u":"@/element.html"})", "loaded"},
        {R"({"t":"wv","u":"@/element.html","d":{"ok":true}})", "loaded"},
        {R"({"t":"wv","u":"@/element.html","d":{"ok":false}})", "failed", "its page answered that it is not ready"},
        {R"({"t":"wv","u":"@/silent.html","d":{"ok":true}})", "failed", "its page did not answer banzo.init within 10 seconds",
         true},
        // A server's error page in place of the element's page fails it at once, data or not, as
        // no connection at all does.
        {R"({"t":"wv","u":"@/static/none.html"})", "failed", "the server answered 404"},
        {R"({"t":"wv","u":"@/static/none.html","d":{"ok":true}})", "failed", "the server answered 404"},
        {R"({"t":"wv","u":"http://127.0.0.1:9/element.html"})", "failed", "Could not connect"},
        {R"({"t":"wv","u":"file:///etc/hostname"})", "failed", "it is no web page an element shows"},
        {R"({"t":"wv","u":"banzo://ready?success=true","d":{"ok":true}})", "failed", "it is no web page an element shows"},
    };
    for (auto& c : cases) {
        recorder->events.clear();
        const std::string element = foundation::replacingOccurrences(c.element, "@", server.base());
        build(markupFor(element));
        ASSERT_EQ(container()->subviews().size(), 1u) << c.element;
        waitFor([&] { return !recorder->events.empty() || (web() && web()->webViewHasLoaded()); });
        waitFor([&] { return !recorder->events.empty(); }, 2);
        // A page that never answers fails after the wait.
        if (recorder->events.empty()) {
            EXPECT_TRUE(c.waitsForAnswer) << c.element;
            advance(banzo::BanzoFlexWebView::kAnswerWait + 0.1);
        }
        waitFor([&] { return !recorder->events.empty(); }, 10);
        EXPECT_EQ(recorder->events, (std::vector<std::string>{c.outcome})) << c.element;
        const auto failed = ad->failedAsset();
        EXPECT_NE(failed.reason.find(c.reason), std::string::npos) << failed.reason;
        if (c.outcome == "failed") {
            EXPECT_NE(element.find("\"u\":\"" + failed.address + "\""), std::string::npos) << failed.address;
        }
    }
}

// The web elements of a slot's ads, one ad after another, take one share of the main thread.
TEST_F(FlexElementTest, TheWebElementsOfASlotsAdsShareOneBudget) {
    auto slot = std::make_shared<banzo::BanzoViewInternal>(ui::Rect(0, 0, 320, 48));
    auto pub = banzo::BanzoDelegateWrapper::create({}, slot);
    const std::string markup = markupFor(R"({"t":"wv","html":"<p>a</p>"},{"t":"wv","html":"<p>b</p>"})");
    ad = BanzoFlexAd::create(json(markup), recorder, pub, ui::Rect(0, 0, 320, 48));
    ASSERT_TRUE(web(0) && web(1));
    const auto budget = web(0)->pageBudget();
    EXPECT_EQ(web(1)->pageBudget(), budget);
    auto first = ad;
    ad = BanzoFlexAd::create(json(markup), recorder, pub, ui::Rect(0, 0, 320, 48));
    ASSERT_TRUE(web(0));
    EXPECT_EQ(web(0)->pageBudget(), budget) << "the slot's next ad";
    // Another slot's ads take a budget of their own.
    ad = build(markup);
    ASSERT_TRUE(web(0));
    EXPECT_NE(web(0)->pageBudget(), budget);
}

TEST_F(FlexElementTest, DataReachesThePageIntact) {
    const std::string data = R"({"ok":true,"text":"a \"quote\", a back\\slash, </script> and   here"})";
    build(markupFor(R"({"t":"wv","u":")" + server.url("/element.html") + R"(","d":)" + data + "}"));
    waitFor([&] { return !recorder->events.empty(); });
    ASSERT_EQ(recorder->events, (std::vector<std::string>{"loaded"}));
    auto got = json(web()->stringByEvaluatingJavaScriptFromString("window.got"));
    EXPECT_EQ(got, json(data));
    EXPECT_EQ(*got["text"].string(), "a \"quote\", a back\\slash, </script> and \u2028 here");
    EXPECT_FALSE(web()->stringByEvaluatingJavaScriptFromString("window.sdk").empty());
}

TEST_F(FlexElementTest, AnElementFromHTMLIsReadyAtOnceAndStillFed) {
    build(markupFor(R"({"t":"wv","html":)" + std::string("\"") +
                    foundation::replacingOccurrences(foundation::replacingOccurrences(elementPage(), "\"", "\\\""), "\n", " ") +
                    R"(","base":")" + server.base() + R"(/","d":{"ok":false}})"));
    EXPECT_EQ(ad->downloadCount(), 0);
    EXPECT_TRUE(recorder->events.empty());
    advance(0.11);
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"loaded"}));
    waitFor([&] { return !web()->isLoading() && web()->dataProcessed(); });
    EXPECT_EQ(web()->stringByEvaluatingJavaScriptFromString("window.got"), R"({"ok":false})");
    waitFor([&] { return recorder->events.size() > 1; }, 5);
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"loaded", "failed"}));
}

// Addresses in the markup are pages to show, never something to do while the ad is built: a
// "banzo:" base is no command (the page loads without it), and an element's address that would
// call, open the store or run a command fails the element with nothing opened or asked.
TEST_F(FlexElementTest, AnAddressFromTheMarkupIsNeverActedOn) {
    const std::string page =
        "<html><head><script>var offer = JSON.stringify({a: 'app', u: 'http://store.example/app/1'});"
        "var banzo = { onEvent: function () {}, init: function (d) { location.href = 'banzo://ready?success=true'; } };"
        "</script></head><body>Tides</body></html>";
    struct Case {
        std::string element;
        std::string outcome;
        std::string base; // the page's base when it loaded
    } cases[] = {
        {R"({"t":"wv","html":"@PAGE","base":"banzo://open?vars=offer"})", "loaded", ""},
        {R"({"t":"wv","html":"@PAGE","base":"banzo://launch?url=@BASE/more.html"})", "loaded", ""},
        {R"({"t":"wv","html":"@PAGE","base":"banzo://ready?success=false","d":{"ok":true}})", "loaded", ""},
        {R"({"t":"wv","html":"@PAGE","base":"tel:5550101"})", "loaded", ""},
        {R"({"t":"wv","html":"@PAGE","base":"http://store.example/app/2"})", "loaded", ""},
        {R"({"t":"wv","html":"@PAGE","base":"@BASE/"})", "loaded", "@BASE/"},
        {R"({"t":"wv","u":"tel:5550101"})", "failed", ""},
        {R"({"t":"wv","u":"sms:5550101"})", "failed", ""},
        {R"({"t":"wv","u":"http://store.example/app/3"})", "failed", ""},
        {R"({"t":"wv","u":"banzo://open?vars=offer"})", "failed", ""},
    };
    auto& application = ui::Application::sharedApplication();
    for (auto& c : cases) {
        const std::string element = foundation::replacingOccurrences(
            foundation::replacingOccurrences(c.element, "@PAGE", foundation::replacingOccurrences(page, "\"", "\\\"")),
            "@BASE", server.base());
        SCOPED_TRACE(element);
        recorder->events.clear();
        ui::AlertView::clearRecords();
        build(markupFor(element));
        advance(0.11);
        waitFor([&] { return !recorder->events.empty(); }, 5);
        waitFor([&] { return web() && !web()->isLoading(); }, 5);
        advance(0.2);
        EXPECT_EQ(recorder->events, (std::vector<std::string>{c.outcome}));
        EXPECT_TRUE(web()->openers().empty());
        EXPECT_TRUE(application.openedURLs().empty());
        EXPECT_TRUE(ui::AlertView::shownAlerts().empty());
        EXPECT_FALSE(banzo::BanzoModalHelper::onScreenModalViewController());
        if (c.outcome == "loaded") {
            EXPECT_EQ(web()->baseURL(), foundation::replacingOccurrences(c.base, "@BASE", server.base()));
        }
    }
}

TEST_F(FlexElementTest, ClicksFromThePageAreIgnoredWhileALandingPageIsUp) {
    build(markupFor(R"({"t":"wv","u":")" + server.url("/element.html") + R"("})"));
    waitFor([&] { return !recorder->events.empty(); });
    auto launch = [&] {
        const std::string link = "banzo://launch?url=" + banzo::BanzoURLDownload::encodeURL(server.url("/more.html"));
        return web()->webViewShouldStartLoadWithRequest(*web(), ui::WebRequest(link), ui::WebViewNavigationType::LinkClicked);
    };
    ad->willPresentFullScreenModal();
    EXPECT_FALSE(launch());
    EXPECT_TRUE(web()->openers().empty());
    ad->didPresentFullScreenModal();
    ad->willDismissFullScreenModal();
    EXPECT_FALSE(launch());
    EXPECT_TRUE(web()->openers().empty());
    ad->didDismissFullScreenModal();
    launch();
    EXPECT_EQ(web()->openers().size(), 1u);
    EXPECT_EQ(web()->stringByEvaluatingJavaScriptFromString("banzo.events.join()"),
              "loaded,landingPageWillAppear,landingPageDidAppear,landingPageWillDisappear,landingPageDidDisappear");
}

// A link tapped in the element's page opens its landing page from the banner the ad is in, with
// the banner's own opening animation; the page's script going there by itself opens nothing.
TEST_F(FlexElementTest, ALinkFromThePageOpensItsLandingPageFromTheBanner) {
    cacheIcons();
    host->implement({BanzoDelegateMethod::WillPresentFullScreenModalFromAd});
    server.setAd(R"({"o":{"a":"url","u":")" + server.url("/landing.html") + R"("},"jsonp_url":")" +
                 server.url("/click/fx-5007") + R"(","refreshInterval":30,"markup":{"v":[{"t":"wv","f":[0,0,320,48],"u":")" +
                 server.url("/element.html") + R"(","ut":"element"}]}})");
    auto banner = requestBanner();
    ASSERT_EQ(nextNotice(), "didReceiveAd");
    std::shared_ptr<banzo::BanzoFlexAdContainerView> shown;
    for (auto& subview : banner->subviews())
        if (subview->tag() == 1) shown = std::dynamic_pointer_cast<banzo::BanzoFlexAdContainerView>(subview);
    ASSERT_TRUE(shown);
    auto element = std::dynamic_pointer_cast<banzo::BanzoFlexWebView>(shown->subviews().at(0));
    ASSERT_TRUE(element);
    waitFor([&] { return element->webViewHasLoaded(); });

    const std::string link = "banzo://launch?url=" + banzo::BanzoURLDownload::encodeURL(server.url("/more.html"));
    element->stringByEvaluatingJavaScriptFromString("location.href = '" + link + "'");
    waitFor([&] { return !element->openers().empty(); }, 0.5);
    EXPECT_TRUE(element->openers().empty());
    EXPECT_EQ(host->count("willPresent:"), 0);

    EXPECT_FALSE(element->tapLink(link));
    ASSERT_EQ(element->openers().size(), 1u);
    auto opener = element->openers().begin()->second;
    EXPECT_EQ(opener->animation(), 2);
    EXPECT_EQ(opener->animationFromAdView(), banner);
    ASSERT_EQ(opener->controllers().size(), 1u);
    auto page = opener->controllers().front();
    EXPECT_EQ(page->adView(), banner);
    EXPECT_EQ(page->animationType(), 2);
    // Taken from the banner, the screen holds the banner's refreshes until it closes.
    EXPECT_TRUE(banner->controller()->takeOverUp());
    EXPECT_FALSE(banner->controller()->nextRefreshDate());
    EXPECT_EQ(host->count("willPresent:"), 1);
    page->relinquishScreen();
    EXPECT_TRUE(banner->controller()->nextRefreshDate());
}

TEST_F(FlexElementTest, MovieLoadStatesAndItsEndingReachTheAdAndItsPages) {
    struct Case {
        const char* readyState;
        unsigned loadState;
        bool loaded;
    } cases[] = {{"0", 0, true}, {"1", 3, true}, {"1", 1, true}, {"2", 1, false}, {"2", 3, true}, {"9", 2, false}};
    for (const auto& c : cases) {
        recorder->events.clear();
        build(markupFor(std::string(R"({"t":"m","u":")") + server.url("/tide.mp4") + R"(","mrs":)" + c.readyState + "}"));
        auto movie = std::dynamic_pointer_cast<banzo::BanzoMovieView>(ad->movieView());
        ASSERT_TRUE(movie);
        movie->moviePlayer()->changeLoadState(c.loadState);
        advance(0.11);
        EXPECT_EQ(recorder->events, c.loaded ? std::vector<std::string>{"loaded"} : std::vector<std::string>{})
            << c.readyState << " " << c.loadState;
    }
    ui::View::clearCommittedAnimations();
    build(markupFor(R"({"t":"wv","html":"<html><head><script>var banzo = { events: [], onEvent: function (n) { banzo.events.push(n); } };</script></head></html>"},
                    {"t":"m","u":"http://127.0.0.1:9/tide.mp4","mroc":true,"mrs":0})"));
    auto movie = std::dynamic_pointer_cast<banzo::BanzoMovieView>(ad->movieView());
    waitFor([&] { return !web()->isLoading(); });
    movie->moviePlayer()->changeLoadState(3);
    movie->play();
    movie->moviePlayer()->finishPlayback();
    EXPECT_EQ(movie->alpha(), 0);
    int fades = 0;
    for (const auto& record : ui::View::committedAnimations()) fades += record.name == "BanzoFadeMovieAway";
    EXPECT_EQ(fades, 1);
    const std::string events = web()->stringByEvaluatingJavaScriptFromString("banzo.events.join()");
    EXPECT_NE(events.find("movie.finished"), std::string::npos) << events;
    EXPECT_EQ(events.find("movie.finished"), events.rfind("movie.finished")) << events;
}

} // namespace
} // namespace banzo_test
