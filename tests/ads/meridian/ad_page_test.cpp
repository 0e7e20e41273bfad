/*
 * Checks how an ad turns its page's script answers into colours, points, flags, sizes and actions.
 * Two groups feed text straight to the static parsers; the rest load a page into a real web view
 * and then query it through the ad. Control runs both ways: the ad evaluates functions in the
 * page, while the tests change the page's variables to alter the next answer. Delegate calls land
 * in the shared recorder, and the polls run on a clock that moves when a test advances it, so
 * answers must be set before the advance that reads them.
 */
#include "tests/ads/meridian/meridian_fixture.h"

using namespace meridian_test;
using meridian::MMAd;

namespace {

// Keeps the latest ad's views at hand so a test can script the page and inspect what was
// evaluated. The ad itself belongs to the test, which decides when it goes.
class AdPageTest : public MeridianTest {
protected:
    // An ad of the page in a fresh web view, for a banner that made no request of its own.
    std::shared_ptr<MMAd> loadedAd(const std::string& page) {
        // A second call replaces both members, so checks that read webView or adView for an
        // earlier ad must come before it.
        adView = std::make_shared<meridian::MMBannerAdView>(ui::Rect{0, 0, 320, 50});
        adView->setDelegate(recorder);
        webView = std::make_shared<ui::WebView>(ui::Rect{0, 0, 320, 50});
        auto ad = MMAd::create(page, webView, adView);
        // The page's functions exist only once it has loaded. EXPECT is used because ASSERT cannot
        // return from a function that has a result.
        EXPECT_TRUE(pumpUntil([&] { return !webView->isLoading(); }));
        return ad;
    }
    std::shared_ptr<meridian::MMBannerAdView> adView;
    std::shared_ptr<ui::WebView> webView;
};

} // namespace

TEST(MeridianColours, AnswersReadAsColours) {
    struct Case {
        const char* answer;
        ui::Color colour;
    };
    // Six hex digits are read with or without the hash, in either case and with surrounding
    // whitespace; 80 is 128, hence 128 / 255. Three or four comma-separated numbers are taken as
    // components, alpha being 1 when left out. A wrong digit count, a bad digit or a colour name
    // gives black.
    const Case cases[] = {
        {"#FF8000", ui::Color::rgb(1, 128 / 255.0f, 0, 1)},
        {"#ff8000", ui::Color::rgb(1, 128 / 255.0f, 0, 1)},
        {" #0a0B0c\n", ui::Color::rgb(10 / 255.0f, 11 / 255.0f, 12 / 255.0f, 1)},
        {"0000ff", ui::Color::rgb(0, 0, 1, 1)},
        {"0.25,0.5,0.75", ui::Color::rgb(0.25f, 0.5f, 0.75f, 1)},
        {"0.1,0.2,0.3,0.4", ui::Color::rgb(0.1f, 0.2f, 0.3f, 0.4f)},
        {"#abc", ui::Color::black()},
        {"#12345G", ui::Color::black()},
        {"#1234567", ui::Color::black()},
        {"1,2", ui::Color::black()},
        {"", ui::Color::black()},
        {"red", ui::Color::black()},
    };
    for (const auto& c : cases) EXPECT_EQ(MMAd::colorFromAnswer(c.answer), c.colour) << c.answer;
}

TEST(MeridianColours, PointsSizesAndTransitionsRead) {
    EXPECT_EQ(MMAd::pointFromAnswer("15,25"), (ui::Point{15, 25}));
    // A missing second number reads as 0, and so does one that is not a number, as the x below.
    EXPECT_EQ(MMAd::pointFromAnswer("7"), (ui::Point{7, 0}));
    EXPECT_EQ(MMAd::sizeFromAnswer("200.5,x"), (ui::Size{200.5, 0}));
    using T = ui::ViewAnimationTransition;
    // Names match by exact case. The Slide names are known but map to None, whereas an empty or
    // unknown name falls back to CurlDown.
    const std::pair<const char*, T> transitions[] = {
        {"CurlUp", T::CurlUp},       {"CurlDown", T::CurlDown},   {"FlipRight", T::FlipFromRight},
        {"FlipLeft", T::FlipFromLeft}, {"SlideUp", T::None},       {"SlideDown", T::None},
        {"SlideRight", T::None},     {"SlideLeft", T::None},      {"", T::CurlDown},
        {"curlup", T::CurlDown},
    };
    for (const auto& [name, transition] : transitions) EXPECT_EQ(MMAd::transitionFromHeader(name), transition) << name;
}

// Every query against a page whose script answers it, and against one that defines nothing.
TEST_F(AdPageTest, TheQueryTableAgainstAnsweringAndSilentPages) {
    auto ad = loadedAd(kAnsweringPage);
    EXPECT_EQ(ad->ad(), std::string(meridian::kMMAdStylePrefix) + kAnsweringPage);
    EXPECT_EQ(webView->loadedHTML().back(), ad->ad());
    // Apart from openURL, each answer here differs from the silent page's below, so a default
    // cannot pass for a real answer.
    EXPECT_TRUE(ad->shouldShowModal());
    EXPECT_FALSE(ad->showTitlebar());
    EXPECT_TRUE(ad->shouldMakeOverlayTransparent());
    EXPECT_TRUE(ad->shouldAccelerate());
    EXPECT_EQ(ad->overlayTitle(), "Ferry");
    EXPECT_EQ(ad->overlayTransition(), "SlideLeft");
    EXPECT_DOUBLE_EQ(ad->transitionDuration(), 0.5);
    // The answer 3 comes through as given, not limited to 1.
    EXPECT_DOUBLE_EQ(ad->alphaForModalBorder(), 3);
    EXPECT_EQ(ad->modalLocation(), (ui::Point{15, 25}));
    EXPECT_EQ(ad->modalSize(), (ui::Size{200, 300}));
    EXPECT_EQ(ad->titlebarColor(), ui::Color::rgb(1, 128 / 255.0f, 0, 1));
    EXPECT_EQ(ad->modalBorderColor(), ui::Color::rgb(0.2f, 0.4f, 0.6f, 0.5f));
    EXPECT_FALSE(ad->openURL());

    auto silent = loadedAd("<p>Nothing to say</p>");
    EXPECT_FALSE(silent->shouldShowModal());
    EXPECT_TRUE(silent->showTitlebar());
    EXPECT_FALSE(silent->shouldMakeOverlayTransparent());
    EXPECT_FALSE(silent->shouldAccelerate());
    EXPECT_EQ(silent->overlayTitle(), "Advertisement");
    EXPECT_EQ(silent->overlayTransition(), "");
    EXPECT_DOUBLE_EQ(silent->transitionDuration(), 2.0);
    EXPECT_DOUBLE_EQ(silent->alphaForModalBorder(), 1.0);
    EXPECT_EQ(silent->modalLocation(), (ui::Point{0, 0}));
    EXPECT_EQ(silent->modalSize(), (ui::Size{0, 0}));
    EXPECT_EQ(silent->titlebarColor(), ui::Color::black());
    EXPECT_EQ(silent->modalBorderColor(), ui::Color::black());
    EXPECT_FALSE(silent->openURL());

    // Without a web view (or page or ad view) nothing loads and the answers are those of no page.
    auto empty = MMAd::create(std::nullopt, webView, adView);
    // This differs from a loaded page without the function, which gives false above: with no page
    // at all the modal is shown.
    EXPECT_TRUE(empty->shouldShowModal());
    EXPECT_TRUE(empty->showTitlebar());
    EXPECT_FALSE(empty->shouldAccelerate());
    EXPECT_EQ(empty->overlayTitle(), "Advertisement");
    EXPECT_FALSE(empty->isResizePollRunning());
    // A missing web view still yields an ad object, one whose page text is empty.
    EXPECT_EQ(MMAd::create("<p>x</p>", nullptr, adView)->ad(), "");
}

// A flag the page once answered true stays true without asking again; false is asked again.
TEST_F(AdPageTest, FlagsGoFromNoToYesOnce) {
    auto ad = loadedAd("<script>var modal = false; var asked = 0;"
                       "function shouldShowModal() { asked++; return modal; }</script>");
    EXPECT_FALSE(ad->shouldShowModal());
    EXPECT_FALSE(ad->shouldShowModal());
    webView->stringByEvaluatingJavaScriptFromString("modal = true");
    EXPECT_TRUE(ad->shouldShowModal());
    webView->stringByEvaluatingJavaScriptFromString("modal = false");
    EXPECT_TRUE(ad->shouldShowModal());
    // Two calls answered false and one answered true make three; the fourth came from the
    // remembered true, although the page had gone back to false.
    EXPECT_EQ(webView->stringByEvaluatingJavaScriptFromString("asked"), "3");
    // An escaped URL from shouldOpen().
    webView->stringByEvaluatingJavaScriptFromString("function shouldOpen() { return 'http://127.0.0.1:1/a b'; }");
    // The function was defined after loading, so the page is asked at the time of the call. The
    // space comes back as %20.
    EXPECT_EQ(ad->openURL().value_or(""), "http://127.0.0.1:1/a%20b");
}

// The resize poll asks every second while the page answers, and never again after "". Falling
// due while the page is still loading, it waits for the page instead of ending.
TEST_F(AdPageTest, TheResizePollOnTheVirtualClock) {
    auto ad = loadedAd(kAnsweringPage);
    auto loading = MMAd::create(kAnsweringPage, std::make_shared<ui::WebView>(ui::Rect{0, 0, 320, 50}), adView);
    // Nothing has pumped this second page's load, so these direct calls stand in for polls falling
    // due too early.
    loading->shouldResizeAdTo();
    loading->shouldCloseOverlay();
    EXPECT_TRUE(loading->isResizePollRunning());
    // This ad shares adView with the first, so its poll has to end before the clock moves or it
    // could resize the same banner.
    loading->tearDown();
    ASSERT_TRUE(ad->isResizePollRunning());
    // Counts exact matches among the scripts evaluated in the first ad's web view, so the test's
    // own assignments are left out.
    auto asked = [&] {
        int n = 0;
        for (const auto& s : webView->evaluatedScripts()) n += s == "shouldResizeAdTo()";
        return n;
    };
    webView->stringByEvaluatingJavaScriptFromString("resize = '100'");
    advance(3);
    EXPECT_EQ(asked(), 3);
    EXPECT_EQ(adView->frame().size.height, 100);
    EXPECT_FALSE(adView->isAdRefreshEnabled());
    webView->stringByEvaluatingJavaScriptFromString("resize = '0'");
    advance(1);
    // A height of 0 is no resize: the banner keeps its 100 points, yet the poll goes on.
    EXPECT_EQ(adView->frame().size.height, 100);
    webView->stringByEvaluatingJavaScriptFromString("resize = ''");
    advance(5);
    // Three asks at 100, one at 0 and one that got the empty answer make five; the remaining four
    // seconds add none.
    EXPECT_EQ(asked(), 5);
    EXPECT_FALSE(ad->isResizePollRunning());
}

// The close poll: "" stops it, false changes nothing, true closes the overlay once.
TEST_F(AdPageTest, TheClosePollOnTheVirtualClock) {
    auto ad = loadedAd(kAnsweringPage);
    ad->startCloseOverlayTimer();
    webView->stringByEvaluatingJavaScriptFromString("close = 'false'");
    advance(2);
    EXPECT_TRUE(ad->isClosePollRunning());
    EXPECT_EQ(recorder->dismissed, 0);
    webView->stringByEvaluatingJavaScriptFromString("close = 'true'");
    // Two seconds would allow two ticks, but the first closes the overlay and ends the poll, so
    // the count is 1.
    advance(2);
    EXPECT_FALSE(ad->isClosePollRunning());
    EXPECT_EQ(recorder->dismissed, 1);
    // A poll that has ended can be started again; the empty answer then ends it without another
    // dismissal.
    ad->startCloseOverlayTimer();
    webView->stringByEvaluatingJavaScriptFromString("close = ''");
    advance(1);
    EXPECT_FALSE(ad->isClosePollRunning());
    EXPECT_EQ(recorder->dismissed, 1);
}

// Readings are smoothed (a tenth of the new one) and reach the page only once it has loaded and
// said it wants them, while the ad view allows them.
TEST_F(AdPageTest, AccelerometerReadingsAreSmoothed) {
    auto ad = loadedAd(kAnsweringPage);
    auto& accelerometer = ui::Accelerometer::sharedAccelerometer();
    EXPECT_TRUE(accelerometer.isDelegate(ad.get()));
    EXPECT_DOUBLE_EQ(accelerometer.updateInterval(), 1.0 / 60);
    accelerometer.injectSample(1, 2, 3);
    // The web view has finished loading, but the ad has not yet been told through htmlDidLoad, so
    // the reading is dropped.
    EXPECT_EQ(webView->stringByEvaluatingJavaScriptFromString("accelerations.length"), "0");
    ad->htmlDidLoad();
    accelerometer.injectSample(1, 2, 3);
    accelerometer.injectSample(1, 2, 3);
    // Smoothing starts from zero: 0.1 * 1 = 0.1, then 0.1 * 1 + 0.9 * 0.1 = 0.19. Had the dropped
    // reading entered the filter, the first value would already be 0.19.
    EXPECT_EQ(webView->stringByEvaluatingJavaScriptFromString("accelerations.join('|')"),
              "0.1 0.2 0.3|0.19 0.38 0.57");
    const auto& scripts = webView->evaluatedScripts();
    // The last script is the test's own join query, so the ad's call is the one before it, its
    // numbers written with six decimals.
    EXPECT_EQ(scripts[scripts.size() - 2], "didAccelerate(0.190000,0.380000,0.570000)");
    // The delegate's answer counts from the next reading on, without reloading the page; the
    // length stays 2.
    recorder->accelerometer = false;
    accelerometer.injectSample(1, 2, 3);
    EXPECT_EQ(webView->stringByEvaluatingJavaScriptFromString("accelerations.length"), "2");
    // Going, the ad lets the accelerometer go only while it still has it.
    ad.reset();
    EXPECT_FALSE(accelerometer.delegate());
}

TEST_F(AdPageTest, TheTestOperationLogsTheAnswers) {
    auto ad = loadedAd(kAnsweringPage);
    // The capture has to exist before test() writes its lines. Flags are logged as 0 or 1, a
    // missing URL as (null), and 128 / 255 as 0.50.
    foundation::LogCapture log;
    ad->test();
    for (const char* line : {"openURL (null)", "overlayTitle Ferry", "shouldAccelerate 1", "titleBarColor 1 0.50",
                             "showTitlebar 0"})
        EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
}
