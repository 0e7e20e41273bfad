/*
 * Checks the pull-to-refresh header and the progress strip through their accessors: label texts,
 * frames, recorded status, arrow rotation and the stored time of the last refresh. SetUp clears
 * the stored text and fixes the clock and time zone before a test builds a header, because a new
 * header takes its date line from them. The status and flip tables drive one header through all
 * their rows, so each row starts from the state the previous one left.
 */
#include "screens_fixture.h"

#include "platform/foundation/UserDefaults.h"
#include "src/screens/RefreshTableHeaderView.h"

#include <cmath>

using namespace quillan;
using namespace quillan::screens;

namespace {

class RefreshHeaderTest : public ScreensTest {
protected:
    // The stored text has to go before a header is made, because a header that finds one shows it
    // instead of stamping the current time. ScreensTest::TearDown puts the clock and time zone
    // back.
    void SetUp() override {
        ScreensTest::SetUp();
        foundation::UserDefaults::standardUserDefaults()->removeObjectForKey(kRefreshTableViewLastRefreshKey);
        foundation::setSystemTimeZoneName("America/New_York");
        // 2026-03-04 18:05:09 UTC: 01:05 PM in New York.
        foundation::Clock::useVirtual(foundation::Date::fromUnix(1772647509));
    }
    std::shared_ptr<RefreshTableHeaderView> makeHeader() {
        return RefreshTableHeaderView::create(ui::Rect(0, -65, 320, 65));
    }
};

// The angle of a pure rotation transform, in [0, 2π).
double angleOf(const ui::AffineTransform& t) {
    // A rotation by θ has a = cos θ and b = sin θ, so atan2 gives θ in (-π, π], and negative
    // results move up by 2π: a = 0, b = -1 gives -π/2, returned as 3π/2. Anything within 1e-9 of
    // zero becomes 0, so rounding noise can't come out as nearly 2π.
    double a = std::atan2(t.b, t.a);
    return a < -1e-9 ? a + 2 * M_PI : std::fabs(a) < 1e-9 ? 0 : a;
}

} // namespace

TEST_F(RefreshHeaderTest, BuildsItsLabelsAndStartsResting) {
    auto header = makeHeader();
    EXPECT_EQ(header->currentStatus(), 1);
    EXPECT_EQ(header->statusLabel()->text(), "Pull down to refresh...");
    EXPECT_EQ(header->placemarkLabel()->text(), "");
    EXPECT_FALSE(header->isFlipped());
    EXPECT_EQ(header->lastUpdatedLabel()->frame(), ui::Rect(0, 35, 320, 20));
    EXPECT_EQ(header->statusLabel()->frame(), ui::Rect(0, 17, 320, 20));
    EXPECT_EQ(header->arrowImage()->frame(), ui::Rect(25, 0, 30, 55));
    EXPECT_EQ(header->activityView()->frame(), ui::Rect(25, 27, 20, 20));
    EXPECT_NEAR(angleOf(header->arrowImage()->layer().affineTransform()), M_PI, 1e-9);
    EXPECT_FALSE(header->activityView()->isAnimating());
    EXPECT_TRUE(header->activityView()->isHidden());
    EXPECT_EQ(header->statusLabel()->textColor(), ui::Color::rgb(87.0f / 255, 108.0f / 255, 137.0f / 255));

    // Drawing lays the labels out again and underlines the strip.
    header->setNeedsDisplay();
    header->displayIfNeeded();
    EXPECT_EQ(header->lastUpdatedLabel()->frame(), ui::Rect(0, 25, 320, 20));
    EXPECT_EQ(header->statusLabel()->frame(), ui::Rect(0, 7, 320, 20));
    EXPECT_EQ(header->placemarkLabel()->frame(), ui::Rect(0, 43, 320, 20));
}

TEST_F(RefreshHeaderTest, StatusTable) {
    // status is what is asked for, recorded what currentStatus then returns. While unreachable,
    // every request in the table is recorded as 3; while reachable, the number itself is kept,
    // even -1. Row order matters: the reachable 7 expects "Loading..." only because the row before
    // it set that text.
    struct Case {
        bool reachable;
        int status;
        int recorded;
        const char* text;
    };
    const Case cases[] = {
        {true, 0, 0, "Release to refresh..."},
        {true, 2, 2, "Loading..."},
        {true, 7, 7, "Loading..."}, // out of range: recorded, text kept
        {true, 1, 1, "Pull down to refresh..."},
        {true, 3, 3, "No Network Connection"},
        {true, -1, -1, "No Network Connection"},
        {false, 0, 3, "No Network Connection"},
        {false, 1, 3, "No Network Connection"},
        {false, 2, 3, "No Network Connection"},
        {false, 7, 3, "No Network Connection"},
        {false, 3, 3, "No Network Connection"},
        {true, 0, 0, "Release to refresh..."},
    };
    auto header = makeHeader();
    for (const auto& c : cases) {
        setNetwork(c.reachable, false);
        header->setStatus(c.status);
        EXPECT_EQ(header->currentStatus(), c.recorded) << c.status << " reachable " << c.reachable;
        EXPECT_EQ(header->statusLabel()->text(), c.text) << c.status << " reachable " << c.reachable;
    }
}

TEST_F(RefreshHeaderTest, FlipSequence) {
    auto header = makeHeader();
    // Drops whatever building the header committed, so that the sizes checked below count flips
    // alone.
    ui::View::clearCommittedAnimations();
    struct Step {
        bool animated;
        double angle;
        bool flipped;
        double duration;
    };
    // The arrow starts at π, unflipped. A flip without animation is still committed, with a
    // duration of 0.
    const Step steps[] = {{true, 0, true, 0.18}, {true, M_PI, false, 0.18}, {false, 0, true, 0}, {false, M_PI, false, 0}};
    std::size_t n = 0;
    for (const auto& s : steps) {
        header->flipImageAnimated(s.animated);
        EXPECT_EQ(header->isFlipped(), s.flipped) << n;
        EXPECT_NEAR(angleOf(header->arrowImage()->layer().affineTransform()), s.angle, 1e-9) << n;
        // n is the row's index in the messages above and becomes the expected number of commits
        // here. A mismatch ends the test before back() could meet an empty list.
        ASSERT_EQ(ui::View::committedAnimations().size(), ++n);
        EXPECT_DOUBLE_EQ(ui::View::committedAnimations().back().duration, s.duration);
    }
}

TEST_F(RefreshHeaderTest, LoadingStates) {
    auto header = makeHeader();
    header->animateActivityView(true);
    EXPECT_TRUE(header->activityView()->isAnimating());
    EXPECT_TRUE(header->arrowImage()->isHidden());
    EXPECT_EQ(header->currentStatus(), 2);
    EXPECT_EQ(header->statusLabel()->text(), "Loading...");

    header->toggleActivityView();
    EXPECT_FALSE(header->activityView()->isAnimating());
    EXPECT_FALSE(header->arrowImage()->isHidden());
    EXPECT_EQ(header->currentStatus(), 2); // left to the owner

    header->toggleActivityView();
    EXPECT_TRUE(header->activityView()->isAnimating());
}

TEST_F(RefreshHeaderTest, LastUpdatedTextIsStampedOnceAndSharedByLaterHeaders) {
    auto first = makeHeader();
    const std::string stamped = "Last Updated: 03/04/2026 01:05:PM";
    EXPECT_EQ(first->lastUpdatedLabel()->text(), stamped);
    EXPECT_EQ(foundation::UserDefaults::standardUserDefaults()->stringForKey(kRefreshTableViewLastRefreshKey), stamped);

    // Stored at once: a relaunch reads it back.
    foundation::UserDefaults::resetStandardUserDefaults();
    // 13:05:09 plus 11 hours is 00:05:09 on 5 March in New York, so a header that stamped anew
    // would show a different line.
    foundation::Clock::advance(11 * 3600.0); // 00:05 AM the next day
    auto later = makeHeader();
    EXPECT_EQ(later->lastUpdatedLabel()->text(), stamped);

    // Changes this header's label and the stored text: the first header keeps its old line, while
    // one made afterwards shows the new one. Midnight is written as 12, not 00.
    later->setCurrentDate();
    EXPECT_EQ(later->lastUpdatedLabel()->text(), "Last Updated: 03/05/2026 12:05:AM");
    EXPECT_EQ(first->lastUpdatedLabel()->text(), stamped);
    EXPECT_EQ(makeHeader()->lastUpdatedLabel()->text(), "Last Updated: 03/05/2026 12:05:AM");
}

TEST_F(RefreshHeaderTest, ProgressStripLayout) {
    auto made = ProgressBarView::create(ui::Rect(0, 0, 320, 40));
    auto& strip = *made;
    EXPECT_TRUE(strip.isHidden());
    EXPECT_FALSE(strip.feedStarted());
    EXPECT_EQ(strip.dataLabel()->text(), "Downloading...");
    // Label and bar are centred: 75 + 170 + 75 and 50 + 220 + 50 both make 320.
    EXPECT_EQ(strip.dataLabel()->frame(), ui::Rect(75, 0, 170, 20));
    EXPECT_EQ(strip.progressView()->frame(), ui::Rect(50, 25, 220, 20));
    EXPECT_EQ(strip.clearView()->frame(), ui::Rect(0, 0, 320, 40));
    ASSERT_EQ(strip.subviews().size(), 3u);
    EXPECT_EQ(strip.subviews()[0], strip.clearView());

    // On the 480-point strip the contents widen and stay centred: 115 + 250 + 115 and 90 + 300 +
    // 90.
    ui::Application::sharedApplication().setStatusBarOrientation(ui::kInterfaceOrientationLandscapeLeft);
    strip.setFrame(ui::Rect(0, 0, 480, 40));
    ui::GraphicsContext context;
    strip.drawRect(context, strip.bounds());
    EXPECT_EQ(strip.dataLabel()->frame(), ui::Rect(115, 0, 250, 20));
    EXPECT_EQ(strip.progressView()->frame(), ui::Rect(90, 25, 300, 20));
    EXPECT_EQ(strip.clearView()->frame(), ui::Rect(0, 0, 480, 40));
}
