/*
 * Tests the shared movie player controller, which either plays a link inside a given view or
 * offers to open it in the browser, and then two small views. The fixture writes a bundle with a
 * display name and shows a key window holding the video view; the alert title takes the name from
 * the first, and the loading panel is placed in the second. A test sets the network, plays a link,
 * and then drives the player or presses an alert button to see what follows. The controller and
 * its player outlive a single call, so repeated plays within a test meet the same objects unless
 * the shared instance is reset.
 */
#include "screens_fixture.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "src/screens/MoviePlayers.h"
#include "src/screens/SmallViews.h"

#include <filesystem>

using namespace quillan;
using namespace quillan::screens;

namespace {

class MoviePlayerTest : public ScreensTest {
protected:
    // The plist has to be on disk before the bundle directory is pointed at it. A failed write is
    // fatal here, and googletest then skips the test body.
    void SetUp() override {
        ScreensTest::SetUp();
        bundle = std::filesystem::path(foundation::homeDirectory()) / "movie-bundle";
        std::filesystem::create_directories(bundle);
        foundation::Dictionary info;
        // This name must reappear at the end of the alert title that the WiFi test expects.
        info.set("CFBundleName", foundation::Value("Harbour"));
        ASSERT_TRUE(foundation::PropertyList::writeFile(foundation::Value(info), (bundle / "Info.plist").string()));
        foundation::setBundleDirectory(bundle.string());
        window = std::make_shared<ui::Window>(ui::Rect(0, 0, 320, 480));
        window->makeKeyAndVisible();
        videoView = std::make_shared<ui::View>(ui::Rect(10, 50, 300, 200));
        window->addSubview(videoView);
    }
    // The bundle directory is a global setting, so it is cleared before the base fixture takes
    // down its own part.
    void TearDown() override {
        foundation::setBundleDirectory("");
        ScreensTest::TearDown();
    }
    std::filesystem::path bundle;
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<ui::View> videoView;
};

} // namespace

TEST_F(MoviePlayerTest, WiFiRule) {
    struct Case {
        const char* href;
        std::optional<std::string> type;
        bool wifi;
        bool alert;
    };
    // Without WiFi, a video type raises the alert while audio/mpeg and application/x-mpegURL play.
    // A link without a type gets the alert too, even when its address ends in .m3u8, so the
    // extension alone does not let a stream through.
    const Case cases[] = {
        {"http://example.test/big.mp4", "video/mp4", false, true},
        {"http://example.test/big.mp4", "video/mp4", true, false},
        {"http://example.test/talk.mp3", "audio/mpeg", false, false},
        {"http://example.test/live/INDEX.M3U8", "application/x-mpegURL", false, false},
        {"http://example.test/live/index.m3u8", std::nullopt, false, true},
        {"http://example.test/clip.mov", std::nullopt, false, true},
    };
    for (const auto& c : cases) {
        // Each case needs a new controller and an empty alert record; otherwise an alert left by
        // an earlier case would be taken for this one.
        MoviePlayerController::resetSharedInstance();
        ui::AlertView::clearRecords();
        setNetwork(true, c.wifi);
        auto controller = MoviePlayerController::getMoviePlayer();
        controller->playVideoWithLink(makeLink(c.href, c.type), videoView);
        auto player = controller->moviePlayer();
        ASSERT_TRUE(player) << c.href;
        if (c.alert) {
            auto alert = ui::AlertView::lastShownAlert();
            ASSERT_TRUE(alert) << c.href;
            EXPECT_EQ(alert->title(), "This Media File Requires WiFi to Play Within Harbour");
            EXPECT_EQ(alert->message(), "Would you like to play this media file in the Safari app instead?");
            EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"OK", "Cancel"}));
            // Raw pointers are compared because the two shared pointers have different static
            // types. The controller must be the delegate to hear which button was pressed.
            EXPECT_EQ(alert->delegate().get(), controller.get());
            // The player exists even when the alert is shown, but it must not have started and its
            // view must not be in the video view.
            EXPECT_NE(player->playbackState(), ui::MoviePlaybackState::Playing) << c.href;
            EXPECT_TRUE(videoView->subviews().empty());
        } else {
            EXPECT_FALSE(ui::AlertView::lastShownAlert()) << c.href;
            EXPECT_EQ(player->playbackState(), ui::MoviePlaybackState::Playing) << c.href;
            EXPECT_EQ(player->contentURL(), c.href);
            ASSERT_EQ(videoView->subviews().size(), 1u);
            EXPECT_EQ(videoView->subviews()[0], player->view());
            EXPECT_EQ(player->view()->frame(), videoView->bounds());
        }
        // The video view is shared by all cases, and each of them expects to find it empty or
        // holding a single player view.
        if (auto v = player->view()) v->removeFromSuperview();
    }
}

TEST_F(MoviePlayerTest, AlertOkOpensTheBrowserAndCancelDoesNothing) {
    auto controller = MoviePlayerController::getMoviePlayer();
    controller->playVideoWithLink(makeLink("http://example.test/big.mp4", "video/mp4"), videoView);
    // Buttons count from 0 in the order OK, Cancel, so 1 is Cancel and must leave the list of
    // opened addresses empty.
    ui::AlertView::lastShownAlert()->pressButton(1);
    EXPECT_TRUE(ui::Application::sharedApplication().openedURLs().empty());

    // Played again to get a fresh alert, since the first one has been answered.
    controller->playVideoWithLink(makeLink("http://example.test/big.mp4", "video/mp4"), videoView);
    ui::AlertView::lastShownAlert()->pressButtonWithTitle("OK");
    EXPECT_EQ(ui::Application::sharedApplication().openedURLs(),
              std::vector<std::string>{"http://example.test/big.mp4"});
}

TEST_F(MoviePlayerTest, PanelCentredOnTheWindowUntilThePlayerLoads) {
    setNetwork(true, true);
    auto controller = MoviePlayerController::getMoviePlayer();
    controller->playVideoWithLink(makeLink("http://example.test/v.mp4", "video/mp4"), videoView);
    auto panel = controller->customActivityView();
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->labelView()->text(), "Loading Media...");
    EXPECT_EQ(panel->superview(), window);
    // Centred on the 320 x 480 window, not on the video view: (320 - 150) / 2 = 85 and (480 - 150)
    // / 2 = 165.
    EXPECT_EQ(panel->frame(), ui::Rect(85, 165, 150, 150));
    EXPECT_FALSE(panel->isHidden());

    auto player = controller->moviePlayer();
    player->changeLoadState(ui::kMovieLoadStatePlayable);
    EXPECT_TRUE(panel->isHidden());
    player->finishPlayback();
    EXPECT_TRUE(videoView->subviews().empty());
    // One player for the run.
    controller->playVideoWithLink(makeLink("http://example.test/w.mp4", "video/mp4"), videoView);
    // With embeddable players the controller keeps one player and changes its address, even after
    // playback has ended.
    EXPECT_EQ(controller->moviePlayer(), player);
    EXPECT_EQ(player->contentURL(), "http://example.test/w.mp4");
}

TEST_F(MoviePlayerTest, WithoutEmbeddablePlayersANewPlayerIsMadeAndItsEndIsNoticed) {
    ui::MoviePlayer::setOffersView(false);
    setNetwork(true, true);
    auto controller = MoviePlayerController::getMoviePlayer();
    controller->playVideoWithLink(makeLink("http://example.test/v.mp4", "video/mp4"), videoView);
    auto player = controller->moviePlayer();
    EXPECT_EQ(player->contentURL(), "http://example.test/v.mp4");
    EXPECT_EQ(player->playbackState(), ui::MoviePlaybackState::Playing);
    // A player without a view gives no load state here; the end of its preload is what must hide
    // the panel.
    player->finishPreload();
    EXPECT_TRUE(controller->customActivityView()->isHidden());
}

TEST(SmallViewsTest, ActivityPanelLayout) {
    auto made = CustomActivityView::create("Loading Media...");
    auto& panel = *made;
    panel.setFrame(ui::Rect(0, 0, 150, 150));
    panel.layoutSubviews();
    // The label keeps 10 points free on either side, so a panel 150 wide leaves 150 - 20 = 130.
    EXPECT_EQ(panel.labelView()->frame(), ui::Rect(10, 10, 130, 30));
    EXPECT_EQ(panel.indicatorView()->frame(), ui::Rect(65, 65, 25, 25));
    EXPECT_TRUE(panel.indicatorView()->isAnimating());
    EXPECT_DOUBLE_EQ(panel.alpha(), 0.8);
    EXPECT_DOUBLE_EQ(panel.layer().cornerRadius, 12);

    // A fractional width shows the rounding: 101.5 - 20 = 81.5, and the label gets 81 because the
    // fraction is dropped.
    panel.setFrame(ui::Rect(0, 0, 101.5, 80));
    panel.layoutSubviews();
    EXPECT_EQ(panel.labelView()->frame(), ui::Rect(10, 10, 81, 30));
}

TEST(SmallViewsTest, RoundedViewRadius) {
    struct Case {
        double w, h, r;
    };
    // The radius is half the shorter side but at most 10. So 100 x 100 is capped at 10, 12 x 40
    // gives 6, and 100 x 8 gives 4.
    for (const Case& c : {Case{100, 100, 10}, Case{12, 40, 6}, Case{100, 8, 4}, Case{6, 4, 2}}) {
        EXPECT_DOUBLE_EQ(UIViewRounded::cornerRadiusForSize({c.w, c.h}), c.r) << c.w << "x" << c.h;
    }
    auto view = std::make_shared<UIViewRounded>(ui::Rect(0, 0, 12, 40));
    // The view has to be marked first, because displayIfNeeded draws only what is waiting to be
    // redrawn.
    view->setNeedsDisplay();
    view->displayIfNeeded();
    EXPECT_FALSE(view->lastDrawing().empty());
}
