/*
 * Checks the behaviour that screens inherit from MasterController: sliding the navigation bar,
 * playing audio and video, the loading panel and a plain alert. A bare subclass sits at the root
 * of a navigation controller, both views are loaded, and the tests then call the screen directly.
 * Player events are simulated by calling the player's own methods, such as changeLoadState and
 * finishPlayback, and the effect is read from the views. Animations, the last alert and the
 * setting for embeddable players are static state of the ui classes, so a test has to count from a
 * known start.
 */
#include "screens_fixture.h"

#include "src/screens/MasterController.h"
#include "src/screens/MoviePlayers.h"

using namespace quillan;
using namespace quillan::screens;

namespace {

// The base's own behaviour, on a screen that loads nothing.
class PlainScreen : public MasterController {
public:
    // Reports a finished load with nothing to fetch, so the tests meet the base class alone.
    LoadOutcome loadOutcome() const override { return LoadOutcome::loaded(); }
};

class MasterControllerTest : public ScreensTest {
protected:
    // The views are asked for here because the audio panel is added when the screen's view loads.
    // The list of animations is emptied last, so that whatever loading the views committed does
    // not count in the tests.
    void SetUp() override {
        ScreensTest::SetUp();
        master = std::make_shared<PlainScreen>();
        nav = std::make_shared<ui::NavigationController>(master);
        nav->view();
        master->view();
        ui::View::clearCommittedAnimations();
    }
    std::shared_ptr<MasterController> master;
    std::shared_ptr<ui::NavigationController> nav;
};

} // namespace

TEST_F(MasterControllerTest, BarSlidesOnceEachWayInNamedOneSecondAnimations) {
    auto bar = nav->navigationBar();
    const ui::Rect start = bar->frame();
    ASSERT_GT(start.height(), 0);

    master->hideNavigationBarView();
    // The second call must neither commit another animation nor move the bar up by its height
    // again; the frame and the count below check both.
    master->hideNavigationBarView();
    EXPECT_TRUE(master->isNavigationBarHidden());
    // The bar moves up by exactly its own height. One starting at y 20 with a height of 44 would
    // end at y -24, with its size unchanged.
    EXPECT_EQ(bar->frame(), ui::Rect(0, start.y() - start.height(), start.width(), start.height()));
    ASSERT_EQ(ui::View::committedAnimations().size(), 1u);
    // Copied, so the record stays usable whatever happens to the list when more animations are
    // committed.
    const auto hide = ui::View::committedAnimations()[0];
    EXPECT_EQ(hide.name, "hideNavigationBarView");
    EXPECT_DOUBLE_EQ(hide.duration, 1.0);
    EXPECT_TRUE(hide.beginsFromCurrentState);

    // The bar is hidden, so the toggle shows it. The show call after it finds the bar in place
    // already and must add nothing, which leaves two animations in total: one hide and one show.
    master->toggleNavigationBarView();
    master->showNavigationBarView();
    EXPECT_FALSE(master->isNavigationBarHidden());
    EXPECT_EQ(bar->frame(), ui::Rect(0, start.y(), start.width(), start.height()));
    ASSERT_EQ(ui::View::committedAnimations().size(), 2u);
    EXPECT_EQ(ui::View::committedAnimations()[1].name, "showNavigationBarView");
    EXPECT_DOUBLE_EQ(ui::View::committedAnimations()[1].duration, 1.0);
}

TEST_F(MasterControllerTest, ViewLoadAddsAHiddenAudioPanel) {
    auto panel = master->customActivityView();
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->isHidden());
    EXPECT_EQ(panel->superview(), master->view());
    EXPECT_EQ(panel->labelView()->text(), "Loading Audio...");
    // No player exists until something is played, so callers have to expect null here.
    EXPECT_FALSE(master->moviePlayer());
    EXPECT_TRUE(master->shouldAutorotateToInterfaceOrientation(3));
}

TEST_F(MasterControllerTest, SecondAudioLinkReplacesTheFirstAndALateNoticeChangesNothing) {
    auto area = std::make_shared<ui::View>(ui::Rect(0, 300, 320, 60));
    // Starts hidden, so the later check that it is visible proves that playing revealed it.
    area->setHidden(true);
    master->view()->addSubview(area);
    master->setAudioView(area);

    master->playAudioWithLink(*makeLink("http://example.test/one.mp3", "audio/mpeg"));
    auto first = master->moviePlayer();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->contentURL(), "http://example.test/one.mp3");
    EXPECT_EQ(first->playbackState(), ui::MoviePlaybackState::Playing);
    EXPECT_FALSE(area->isHidden());
    // The area must hold one player view at a time. The same check after the second link shows
    // that the old view was taken out and not merely covered.
    ASSERT_EQ(area->subviews().size(), 1u);
    EXPECT_EQ(area->subviews()[0], first->view());
    // The player's view fills the area in the area's own coordinates, hence the origin 0,0
    // although the area sits at y 300.
    EXPECT_EQ(first->view()->frame(), ui::Rect(0, 0, 320, 60));

    auto panel = master->customActivityView();
    EXPECT_FALSE(panel->isHidden());
    EXPECT_EQ(panel->frame().size, (ui::Size{150, 150}));
    EXPECT_EQ(panel->center(), (ui::Point{master->view()->bounds().midX(), master->view()->bounds().midY()}));

    master->playAudioWithLink(*makeLink("http://example.test/two.mp3", "audio/mpeg"));
    auto second = master->moviePlayer();
    // A second link makes a new player instead of reloading the first. The test still holds the
    // first one, so it can check that it was stopped and let it report later.
    ASSERT_NE(second, first);
    EXPECT_EQ(first->playbackState(), ui::MoviePlaybackState::Stopped);
    ASSERT_EQ(area->subviews().size(), 1u);
    EXPECT_EQ(area->subviews()[0], second->view());

    // The replaced player reports its end late: the new player's controls stay.
    first->finishPlayback();
    EXPECT_FALSE(area->isHidden());
    ASSERT_EQ(area->subviews().size(), 1u);
    EXPECT_EQ(area->subviews()[0], second->view());

    // Being playable is enough to take the loading panel away; playback does not have to end
    // first.
    second->changeLoadState(ui::kMovieLoadStatePlayable);
    EXPECT_TRUE(panel->isHidden());

    // The same event that was ignored from the old player now clears the area, because it comes
    // from the current one.
    second->finishPlayback();
    EXPECT_TRUE(area->isHidden());
    EXPECT_TRUE(area->subviews().empty());
}

// No audio area is set in this test, so the player has nowhere to put a view. The panel must work
// all the same, whether or not players offer a view.
TEST_F(MasterControllerTest, AudioWithoutAreaOrPlayerViewStillShowsAndHidesThePanel) {
    for (bool offersView : {true, false}) {
        ui::MoviePlayer::setOffersView(offersView);
        master->playAudioWithLink(*makeLink("http://example.test/a.mp3", "audio/mpeg"));
        auto player = master->moviePlayer();
        ASSERT_TRUE(player);
        EXPECT_EQ(player->playbackState(), ui::MoviePlaybackState::Playing);
        EXPECT_FALSE(master->customActivityView()->isHidden()) << offersView;
        // The signal that loading is over depends on the kind of player: one with a view reports a
        // load state, one without reports the end of its preload. Both have to hide the panel.
        if (offersView)
            player->changeLoadState(ui::kMovieLoadStatePlayable);
        else
            player->finishPreload();
        EXPECT_TRUE(master->customActivityView()->isHidden()) << offersView;
    }
}

TEST_F(MasterControllerTest, VideoPresentsTheMovieScreenWhichDismissesItself) {
    master->playVideoWithLink(*makeLink("http://example.test/v.mp4", "video/mp4"));
    // The movie screen may be found through the navigation controller or through the screen
    // itself, so the test accepts either presenter. The cast gives null for any other kind of
    // screen.
    auto screen = std::dynamic_pointer_cast<OrventMoviePlayerViewController>(nav->modalViewController()
                                                                                  ? nav->modalViewController()
                                                                                  : master->modalViewController());
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->moviePlayer()->contentURL(), "http://example.test/v.mp4");
    // Loads the screen's view, which the status view and the spinner are checked against below.
    screen->view();
    EXPECT_FALSE(screen->statusView()->isHidden());
    EXPECT_EQ(screen->statusView()->frame(), screen->view()->bounds());
    EXPECT_TRUE(screen->spinner()->isAnimating());

    screen->moviePlayer()->changeLoadState(ui::kMovieLoadStatePlayable);
    EXPECT_TRUE(screen->statusView()->isHidden());
    EXPECT_FALSE(screen->spinner()->isAnimating());

    // Nobody taps anything here: the end of playback alone must dismiss the screen, and both
    // possible presenters are checked.
    screen->moviePlayer()->finishPlayback();
    EXPECT_FALSE(master->modalViewController());
    EXPECT_FALSE(nav->modalViewController());
}

TEST_F(MasterControllerTest, CancelOnTheMovieScreenStopsAndDismisses) {
    master->playVideoAtURL("http://example.test/v.mp4");
    auto screen = std::dynamic_pointer_cast<OrventMoviePlayerViewController>(master->modalViewController());
    ASSERT_TRUE(screen);
    // Started by hand so that Stopped after the tap is a real change of state.
    screen->moviePlayer()->play();
    screen->cancelButton()->tap();
    EXPECT_EQ(screen->moviePlayer()->playbackState(), ui::MoviePlaybackState::Stopped);
    EXPECT_FALSE(master->modalViewController());
}

TEST_F(MasterControllerTest, VideoWithoutEmbeddablePlayersPlaysInThePlatformPlayer) {
    ui::MoviePlayer::setOffersView(false);
    master->playVideoAtURL("http://example.test/v.mp4");
    // Without a view to embed there is no movie screen to present, so the master keeps the player
    // itself.
    EXPECT_FALSE(master->modalViewController());
    auto player = master->moviePlayer();
    ASSERT_TRUE(player);
    EXPECT_EQ(player->contentURL(), "http://example.test/v.mp4");
    EXPECT_EQ(player->playbackState(), ui::MoviePlaybackState::Playing);
    player->finishPlayback();
    // The end of playback does not drop the player; the same object stays with the master.
    EXPECT_EQ(master->moviePlayer(), player);
}

TEST_F(MasterControllerTest, OneButtonAlert) {
    master->showAlertView("Title", "Something happened");
    auto alert = ui::AlertView::lastShownAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "Title");
    EXPECT_EQ(alert->message(), "Something happened");
    EXPECT_EQ(alert->buttonTitles(), std::vector<std::string>{"OK"});
    // With no delegate, pressing OK has no one to report to and merely closes the alert.
    EXPECT_FALSE(alert->delegate());
}
