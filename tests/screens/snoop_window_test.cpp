/*
 * Feeds touches to a SnoopWindow and checks which notifications it posts for its web page: taps,
 * swipes, pinches and the delayed auto-hide of the navigation bar. SetUp puts a 44-point bar above
 * the page, so points with y below 44 lie outside it. Gestures carry their own touch times, while
 * the auto-hide delay runs on the virtual clock, which moves only through wait. The counter member
 * observes from before the window exists.
 */
#include "screens_fixture.h"

#include "src/screens/SnoopWindow.h"

using namespace quillan;
using namespace quillan::screens;

namespace {

class SnoopWindowTest : public ScreensTest {
protected:
    void SetUp() override {
        ScreensTest::SetUp();
        foundation::Clock::useVirtual(foundation::Date{1000});
        window = std::make_shared<SnoopWindow>(ui::Rect(0, 0, 320, 480));
        window->makeKeyAndVisible();
        bar = std::make_shared<ui::View>(ui::Rect(0, 0, 320, 44));
        page = std::make_shared<ui::WebView>(ui::Rect(0, 44, 320, 436));
        window->addSubview(bar);
        window->addSubview(page);
        window->setWebView(page);
    }
    // Lets the virtual clock pass and the main loop fire what fell due.
    void wait(double seconds) {
        // The clock has to move first, so that the timers are already due when the loop runs. The
        // predicate stays false and so never cuts the run short.
        foundation::Clock::advance(seconds);
        foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
    }
    // Makes the whole movement in one step, halfway through the given time. The virtual clock
    // stands still meanwhile, so an auto-hide can't fall due until wait is called.
    void swipe(ui::Point from, ui::Point to, double seconds) {
        // Touch times count from 0 so the durations are exact.
        window->touchesBeganAt({from}, 0);
        window->touchesMovedTo({to}, seconds / 2);
        window->touchesEndedAt({to}, seconds);
    }

    std::shared_ptr<SnoopWindow> window;
    std::shared_ptr<ui::View> bar;
    std::shared_ptr<ui::WebView> page;
    NotificationCounter counter{kZoomInNotification, kZoomOutNotification, kSwipeLeftNotification,
                                kSwipeRightNotification, kSingleTapNotification, kAutoHideNavBarNotification};
};

} // namespace

TEST_F(SnoopWindowTest, GestureTable) {
    // posted is what arrives during the swipe itself, autoHide what follows within the next half
    // second. The rows sit on either side of the limits: 9 points is still a tap and 10 is not,
    // and 40 points make a swipe in 0.69 s but not in 0.7 s.
    struct Case {
        const char* what;
        ui::Point from, to;
        double seconds;
        const char* posted; // nullptr: nothing at once
        bool autoHide;
    };
    const Case cases[] = {
        {"moved 9 points", {100, 200}, {109, 200}, 0.1, kSingleTapNotification, false},
        {"moved 10 points", {100, 200}, {110, 200}, 0.1, nullptr, true},
        {"40 left in 0.69 s", {200, 200}, {160, 200}, 0.69, kSwipeLeftNotification, true},
        {"40 right in 0.69 s", {100, 200}, {140, 200}, 0.69, kSwipeRightNotification, true},
        {"40 left in 0.7 s", {200, 200}, {160, 200}, 0.7, nullptr, true},
        {"50 right, 45 down", {100, 200}, {150, 245}, 0.2, nullptr, true},
        {"outside the page", {100, 20}, {100, 20}, 0.1, nullptr, false},
        {"outside, then a swipe", {200, 20}, {100, 20}, 0.2, nullptr, false},
    };
    for (const auto& c : cases) {
        counter.clear();
        swipe(c.from, c.to, c.seconds);
        if (c.posted) {
            EXPECT_EQ(counter.count(c.posted), 1) << c.what;
            EXPECT_EQ(counter.total(), 1) << c.what;
        } else {
            EXPECT_EQ(counter.total(), 0) << c.what;
        }
        // Also lets this row's auto-hide fire before the next row clears the counter, so it can't
        // be counted there.
        wait(0.5);
        EXPECT_EQ(counter.count(kAutoHideNavBarNotification), c.autoHide ? 1 : 0) << c.what;
    }
}

TEST_F(SnoopWindowTest, PinchBeyondTwentyPointsZooms) {
    // The fingers start 100 points apart, and each later move is measured against that distance.
    window->touchesBeganAt({{100, 200}, {200, 200}}, 5);
    window->touchesMovedTo({{90, 200}, {210, 200}}, 5.1); // +20: not enough
    EXPECT_EQ(counter.total(), 0);
    window->touchesMovedTo({{90, 200}, {211, 200}}, 5.2); // +21
    EXPECT_EQ(counter.count(kZoomInNotification), 1);
    EXPECT_DOUBLE_EQ(counter.last[kZoomInNotification].userInfo[kZoomDistanceChangeKey].doubleValue(), 21);
    // 212 - 90 is 122, or 22 beyond the start. Measured from the previous 121 the change would be
    // 1, and nothing would be posted.
    window->touchesMovedTo({{90, 200}, {212, 200}}, 5.3); // the start is kept: posts again
    EXPECT_EQ(counter.count(kZoomInNotification), 2);
    window->touchesMovedTo({{110, 200}, {189, 200}}, 5.4); // -21
    EXPECT_EQ(counter.count(kZoomOutNotification), 1);
    EXPECT_DOUBLE_EQ(counter.last[kZoomOutNotification].userInfo[kZoomDistanceChangeKey].doubleValue(), -21);
}

TEST_F(SnoopWindowTest, QuickTouchesGiveOneAutoHideAfterTheLast) {
    for (int i = 0; i < 3; ++i) {
        // The touches fall at 0, 0.3 and 0.6 s on the virtual clock. Each one has to put off the
        // pending auto-hide: without that, the first would have fired before the check at 0.9 s.
        // It arrives by 1.1 s, half a second after the last touch.
        swipe({100, 200}, {100, 260}, 0.1);
        wait(0.3);
    }
    EXPECT_EQ(counter.count(kAutoHideNavBarNotification), 0);
    wait(0.2);
    EXPECT_EQ(counter.count(kAutoHideNavBarNotification), 1);
    wait(1.0);
    EXPECT_EQ(counter.count(kAutoHideNavBarNotification), 1);
}

TEST_F(SnoopWindowTest, EventsStillReachTheViews) {
    struct Recorder : ui::View {
        using ui::View::View;
        int began = 0, ended = 0;
        void touchesBegan(const ui::TouchSet&, const ui::Event&) override { ++began; }
        void touchesEnded(const ui::TouchSet&, const ui::Event&) override { ++ended; }
    };
    // The frame is in the page's coordinates, so the view covers y 44 to 144 in the window and the
    // tap at y 80 lands in it.
    auto inner = std::make_shared<Recorder>(ui::Rect(0, 0, 320, 100));
    page->addSubview(inner);
    window->tap({50, 80}, 3);
    EXPECT_EQ(inner->began, 1);
    EXPECT_EQ(inner->ended, 1);
    EXPECT_EQ(counter.count(kSingleTapNotification), 1); // inside the page counts
}

TEST_F(SnoopWindowTest, TapsReachTheNextPageAndTheWindowOwnsNoPage) {
    auto next = std::make_shared<ui::WebView>(ui::Rect(0, 44, 320, 436));
    window->addSubview(next);
    window->setWebView(next);
    // The departing page's screen may not clear what it no longer owns.
    window->clearWebView(page.get());
    page->removeFromSuperview();
    page.reset();
    window->tap({100, 200}, 7);
    EXPECT_EQ(counter.count(kSingleTapNotification), 1);

    window->clearWebView(next.get());
    EXPECT_FALSE(window->webView());
    window->tap({100, 200}, 8);
    EXPECT_EQ(counter.count(kSingleTapNotification), 1);

    window->setWebView(next);
    std::weak_ptr<ui::WebView> watched = next;
    // The superview and the test hold the remaining references. Once both are dropped the page has
    // to expire, which shows that setWebView keeps no owning pointer.
    next->removeFromSuperview();
    next.reset();
    EXPECT_TRUE(watched.expired());
    EXPECT_FALSE(window->webView());
    window->tap({100, 200}, 9);
    EXPECT_EQ(counter.count(kSingleTapNotification), 1);
}
