#include "tests/ads/meridian/meridian_fixture.h"

using namespace meridian_test;
using meridian::MMAd;
using meridian::MMFullscreenOverlayView;
using meridian::MMModalOverlayView;

namespace {

// The banner's page answers from variables a test sets.
const char* kSteeringPage = "<script>"
                            "var loc = '', size = '', titlebar = '', border = '';"
                            "function modalLocation() { return loc; }"
                            "function modalSize() { return size; }"
                            "function shouldShowTitlebar() { return titlebar; }"
                            "function alphaForModalBorder() { return border; }"
                            "</script><p>ad</p>";

class OverlayTest : public MeridianTest {
protected:
    void SetUp() override {
        MeridianTest::SetUp();
        script("{\"landing\": " +
               quoted("<script>var close = ''; function shouldCloseOverlay() { return close; }"
                      "function shouldAccelerate() { return true; } var got = [];"
                      "function didAccelerate(x, y, z) { got.push(x + ' ' + y + ' ' + z); }</script><p>Landing</p>") +
               "}");
        window = showWindow();
        adView = std::make_shared<meridian::MMBannerAdView>(ui::Rect{0, 0, 320, 50});
        adView->setDelegate(recorder);
        webView = std::make_shared<ui::WebView>(ui::Rect{0, 0, 320, 50});
        ad = MMAd::create(std::string(kSteeringPage), webView, adView);
        ASSERT_TRUE(pumpUntil([&] { return !webView->isLoading(); }));
    }
    void set(const std::string& statement) { webView->stringByEvaluatingJavaScriptFromString(statement); }
    std::string landing() const { return base() + "/mm/landing"; }

    std::shared_ptr<MMModalOverlayView> modal() {
        auto overlay = MMModalOverlayView::create(ad);
        overlay->setAdView(adView);
        overlay->showWithRequest(landing());
        return overlay;
    }

    std::shared_ptr<ui::Window> window;
    std::shared_ptr<meridian::MMBannerAdView> adView;
    std::shared_ptr<ui::WebView> webView;
    std::shared_ptr<MMAd> ad;
};

} // namespace

// The modal panel's frame from the page's place and size, in both orientations, and its layout
// with and without a title bar.
TEST_F(OverlayTest, ModalFrames) {
    struct Case {
        const char* label;
        const char* loc;
        const char* size;
        int orientation;
        ui::Rect frame;
    };
    const Case cases[] = {
        {"nothing given", "", "", 1, {10, 30, 300, 440}},
        {"place and size", "15,25", "200,300", 1, {15, 25, 200, 300}},
        {"size only", "", "200,300", 1, {60, 100, 200, 300}},
        {"landscape, place and size", "15,25", "200,300", 3, {25, 15, 300, 200}},
        {"landscape, nothing given", "", "", 4, {-60, 100, 440, 300}},
    };
    for (const auto& c : cases) {
        set(std::string("loc = '") + c.loc + "'; size = '" + c.size + "'");
        ui::Application::sharedApplication().setStatusBarOrientation(c.orientation);
        auto overlay = modal();
        EXPECT_EQ(overlay->frame(), c.frame) << c.label;
        EXPECT_EQ(overlay->superview(), window) << c.label;
        EXPECT_EQ(overlay->orientation(), c.orientation) << c.label;
        ASSERT_TRUE(pumpUntil([&] { return !overlay->webView()->isLoading(); })) << c.label;
        const auto& scripts = overlay->webView()->evaluatedScripts();
        const bool turned = std::find(scripts.begin(), scripts.end(), "document.body.setAttribute('orientation', 90);") != scripts.end();
        EXPECT_EQ(turned, c.orientation >= 3) << c.label;
        overlay->tearDown();
    }
    ui::Application::sharedApplication().setStatusBarOrientation(1);

    // With a title bar: title, close button and web view under the bar; without: the web view alone.
    set("loc = ''; size = '200,300'");
    auto withBar = modal();
    ASSERT_TRUE(withBar->titleLabel());
    EXPECT_EQ(withBar->title(), "Advertisement");
    const double th = withBar->titleLabel()->frame().size.height - 8;
    EXPECT_GT(th, 0);
    EXPECT_EQ(withBar->titleLabel()->frame(), ui::Rect(26, 10, 178 - (th + 16), th + 8));
    EXPECT_EQ(withBar->closeButton()->frame(), ui::Rect(200 - (th + 10), 10, th, th));
    EXPECT_EQ(withBar->closeButton()->titleForState(ui::kControlStateNormal), "X");
    EXPECT_EQ(withBar->webView()->frame(), ui::Rect(11, 10 + th + 8, 178, 300 - (th + 8 + 21)));
    withBar->tearDown();
    // The title bar flag, once answered, stays: a page that says no from the start.
    ad = MMAd::create(std::string(kSteeringPage), webView, adView);
    ASSERT_TRUE(pumpUntil([&] { return !webView->isLoading(); }));
    set("loc = ''; size = '200,300'; titlebar = 'false'");
    auto bare = modal();
    EXPECT_FALSE(bare->titleLabel());
    EXPECT_FALSE(bare->closeButton());
    EXPECT_EQ(bare->webView()->frame(), ui::Rect(11, 10, 178, 279));
    // It bounces in and tells the delegate.
    std::vector<std::string> names;
    for (const auto& record : ui::View::committedAnimations()) names.push_back(record.name);
    advance(1, 0.1);
    names.clear();
    for (const auto& record : ui::View::committedAnimations()) names.push_back(record.name);
    EXPECT_NE(std::find(names.begin(), names.end(), "MMModalBounce3"), names.end());
    EXPECT_EQ(bare->transform(), ui::AffineTransform::identity());
    EXPECT_GE(recorder->willAppear, 1);
    EXPECT_EQ(recorder->willAppear, recorder->didAppear);
}

// The full-screen entries: curl down without a name, a slide from the right for "SlideLeft", the
// named curl otherwise; the toolbar carries the page's title.
TEST_F(OverlayTest, FullscreenEntries) {
    struct Case {
        const char* transition;
        ui::ViewAnimationTransition window;
    };
    const Case cases[] = {{"", ui::ViewAnimationTransition::CurlDown},
                          {"SlideLeft", ui::ViewAnimationTransition::None},
                          {"CurlUp", ui::ViewAnimationTransition::CurlUp}};
    for (const auto& c : cases) {
        ui::View::clearCommittedAnimations();
        auto overlay = MMFullscreenOverlayView::create(ad);
        overlay->setAdView(adView);
        overlay->setTransition(c.transition);
        overlay->showWithRequest(landing());
        const auto& records = ui::View::committedAnimations();
        auto entry = std::find_if(records.begin(), records.end(), [](const auto& r) { return r.name == "ShowAdOverlayView"; });
        ASSERT_NE(entry, records.end()) << c.transition;
        EXPECT_EQ(entry->transition, c.window) << c.transition;
        EXPECT_EQ(entry->duration, 0.5);
        // A slide moves the overlay in from off screen; the others only change the window.
        EXPECT_EQ(entry->changes > 0, std::string(c.transition) == "SlideLeft") << c.transition;
        EXPECT_EQ(overlay->frame(), ui::Rect(0, 20, 320, 460)) << c.transition;
        EXPECT_EQ(overlay->superview(), window);
        ASSERT_TRUE(overlay->toolbar());
        EXPECT_EQ(overlay->toolbar()->items().size(), 4u);
        EXPECT_EQ(overlay->toolbar()->items()[1]->title(), "Advertisement");
        EXPECT_EQ(overlay->webView()->frame(), ui::Rect(0, 44, 320, 416));
        overlay->closeButtonClicked();
        EXPECT_FALSE(overlay->superview());
    }
}

// Links in the landing page: the click handler and other pages load in the overlay; map and store
// links go to the system, which closes the overlay after telling the delegate.
TEST_F(OverlayTest, LinkRouting) {
    struct Case {
        std::string url;
        bool loads;
        std::string opened;
    };
    const Case cases[] = {
        {base() + "/mm/handleClick.php5?id=1", true, ""},
        {"http://maps.handheld.example/?q=harbour", false, "maps://maps.handheld.example/?q=harbour"},
        {"itms://store/app/7", false, "itms://store/app/7"},
        {"http://store.handheld.example/app/7", false, "http://store.handheld.example/app/7"},
        {"http://127.0.0.1:1/elsewhere", true, ""},
    };
    for (const auto& c : cases) {
        for (bool full : {false, true}) {
            ui::Application::sharedApplication().reset();
            window = showWindow();
            recorder = std::make_shared<Recorder>();
            adView->setDelegate(recorder);
            std::shared_ptr<meridian::MMOverlayView> overlay;
            if (full) overlay = MMFullscreenOverlayView::create(ad);
            else overlay = MMModalOverlayView::create(ad);
            overlay->setAdView(adView);
            overlay->showWithRequest(landing());
            ASSERT_TRUE(pumpUntil([&] { return !overlay->webView()->isLoading(); }));
            const bool loaded = overlay->webView()->tapLink(c.url);
            EXPECT_EQ(loaded, c.loads) << c.url;
            auto opened = ui::Application::sharedApplication().openedURLs();
            EXPECT_EQ(opened.empty() ? "" : opened.back(), c.opened) << c.url;
            EXPECT_EQ(recorder->terminating, c.loads ? 0 : 1) << c.url;
            EXPECT_EQ(overlay->isClosed(), !c.loads) << c.url;
            EXPECT_EQ(recorder->dismissed, c.loads ? 0 : 1) << c.url << (full ? " full" : " modal");
            overlay->tearDown();
        }
    }
}

// The modal overlay ignores the interruption of a load it handed elsewhere, and closes on any
// other failure; the landing page's close poll and raw motion feed.
TEST_F(OverlayTest, FailuresClosePollAndMotion) {
    auto overlay = modal();
    ASSERT_TRUE(pumpUntil([&] { return !overlay->webView()->isLoading(); }));
    EXPECT_TRUE(overlay->isClosePollRunning());
    auto& accelerometer = ui::Accelerometer::sharedAccelerometer();
    EXPECT_TRUE(accelerometer.isDelegate(overlay.get()));
    EXPECT_DOUBLE_EQ(accelerometer.updateInterval(), 1.0 / 30);
    accelerometer.injectSample(0.5, -1, 2);
    EXPECT_EQ(overlay->webView()->stringByEvaluatingJavaScriptFromString("got.join('|')"), "0.5 -1 2");

    overlay->webViewDidFailLoadWithError(*overlay->webView(),
                                         foundation::Error{ui::kWebKitErrorDomain, ui::kWebKitErrorFrameLoadInterrupted, {}});
    EXPECT_FALSE(overlay->isClosed());
    overlay->webView()->stringByEvaluatingJavaScriptFromString("close = 'true'");
    advance(1);
    EXPECT_TRUE(overlay->isClosed());
    EXPECT_FALSE(overlay->isClosePollRunning());
    EXPECT_EQ(recorder->dismissed, 1);

    auto failing = modal();
    failing->webViewDidFailLoadWithError(*failing->webView(), foundation::Error{"NSURLErrorDomain", -1004, {}});
    EXPECT_TRUE(failing->isClosed());
    EXPECT_EQ(recorder->dismissed, 2);
}

// The panel's border: the edge strokes are as wide as the page's alphaForModalBorder answer.
TEST_F(OverlayTest, BorderLineWidthInTheRenderedImage) {
    ui::Application::sharedApplication().setStatusBarHidden(true);
    for (const auto& [answer, width] : {std::pair{"", 1}, std::pair{"3", 3}}) {
        set(std::string("loc = '1,1'; size = '200,300'; border = '") + answer + "'");
        auto overlay = modal();
        overlay->setTransform(ui::AffineTransform::identity());
        auto image = overlay->renderedImage();
        ASSERT_TRUE(image);
        // Across the left edge of the web view's box at mid-height: fully opaque pixels are the
        // stroke (the panel's fill is 80% opaque).
        int opaque = 0;
        for (int x = 0; x < 30; ++x) opaque += (image->pixelAt(x, 150) & 0xFF) == 0xFF;
        EXPECT_EQ(opaque, width) << answer;
        overlay->tearDown();
    }
}
