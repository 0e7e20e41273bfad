// Alerts, the activity indicator, vibration, the loading overlay (on the virtual clock) and the
// debug console.
#include "platform/foundation/Date.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/UI.h"
#include "platform/ui/web/PageGate.h"
#include "src/bridge/NotificationCommands.h"
#include "tests/bridge/test_shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

using namespace quillan;
using bridge::LoadingView;
using bridge::Notification;
using foundation::Dictionary;
using foundation::Value;

namespace {

using test::TestShell;

// Fixture for the overlay, alert and activity tests. The shared application, the alert records and
// the played sounds are process-wide, so they are emptied before each test; the exact counts and
// whole-list comparisons below depend on that. Overlays are looked for in the shell's tabs view,
// not in the web view the command was given.
class NotificationCommand : public ::testing::Test {
protected:
    void SetUp() override {
        // Time stands still from here unless a test calls advance(), so a delay of several seconds
        // costs no real waiting and can be checked just before and just after it ends.
        foundation::Clock::useVirtual(foundation::Date{1000});
        ui::Application::sharedApplication().reset();
        ui::AlertView::clearRecords();
        ui::clearPlayedSystemSounds();
        shell = std::make_shared<TestShell>();
        ui::Application::sharedApplication().setDelegate(shell);
        web = std::make_shared<ui::WebView>(ui::Rect{0, 0, 320, 480});
        // The empty weak pointer means there is no bridge delegate behind the command, so these
        // tests cover what it does without one.
        command = std::make_shared<Notification>(web, std::weak_ptr<bridge::WebBridgeDelegate>());
    }
    void TearDown() override {
        command.reset();
        ui::Application::sharedApplication().setDelegate(nullptr);
        ui::Application::sharedApplication().reset();
        ui::AlertView::clearRecords();
        // The clock is shared by the whole process; left virtual, it would stay frozen for tests
        // that run later without this fixture.
        foundation::Clock::useReal();
    }
    // Counts only direct subviews whose dynamic type is LoadingView, so the shell's other views
    // don't disturb the number.
    std::size_t overlays() const {
        std::size_t count = 0;
        for (const auto& view : shell->tabs->view()->subviews())
            if (std::dynamic_pointer_cast<LoadingView>(view)) ++count;
        return count;
    }
    // Moves the virtual clock and lets due timers fire.
    static void advance(double seconds) {
        foundation::Clock::advance(seconds);
        // The limit is read after the clock has moved, so the run loop is given the new virtual
        // time.
        foundation::RunLoop::main().runMode(foundation::kDefaultRunLoopMode, foundation::Clock::now());
    }

    std::shared_ptr<TestShell> shell;
    std::shared_ptr<ui::WebView> web;
    std::shared_ptr<Notification> command;
};

} // namespace

// Options replace the defaults one by one: without them the title is "Alert" and the button "OK",
// while the prompt takes both from its dictionary. The empty script list at the end shows that
// merely presenting either one sends nothing back to the page.
TEST_F(NotificationCommand, AlertAndPromptShowTheMessageWithDefaults) {
    command->alert({"Saved."}, {});
    command->prompt({"Name?"}, Dictionary{{"title", Value("Note")}, {"buttonLabel", Value("Fine")}});
    command->alert({}, {}); // no message: nothing
    auto shown = ui::AlertView::shownAlerts();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0]->title(), "Alert");
    EXPECT_EQ(shown[0]->message(), "Saved.");
    EXPECT_EQ(shown[0]->buttonTitles(), std::vector<std::string>{"OK"});
    EXPECT_EQ(shown[1]->title(), "Note");
    EXPECT_EQ(shown[1]->message(), "Name?");
    EXPECT_EQ(shown[1]->buttonTitles(), std::vector<std::string>{"Fine"});
    EXPECT_TRUE(web->evaluatedScripts().empty());
}

TEST_F(NotificationCommand, ActivityIndicatorAndVibration) {
    auto& app = ui::Application::sharedApplication();
    foundation::LogCapture log;
    command->activityStart({}, {});
    EXPECT_TRUE(app.isNetworkActivityIndicatorVisible());
    command->activityStop({}, {});
    EXPECT_FALSE(app.isNetworkActivityIndicatorVisible());
    EXPECT_TRUE(log.contains("Activity starting"));
    // Matched exactly, trailing space included, so this string and the command's log text have to
    // change together.
    EXPECT_TRUE(log.contains("Activitiy stopping "));
    command->vibrate({}, {});
    EXPECT_EQ(ui::playedSystemSounds(), std::vector<unsigned>{4095});
}

// A stop that comes before the minimum is put off, not dropped. Here it is asked for at 0 s with a
// minimum of 5: the overlay is still up at 4.9 s and gone at 5.1 s with no second stop.
TEST_F(NotificationCommand, TheOverlayStaysItsMinimumTime) {
    command->loadingStart({}, Dictionary{{"minDuration", Value("5")}});
    ASSERT_EQ(overlays(), 1u);
    command->loadingStop({}, {});
    EXPECT_EQ(overlays(), 1u);
    advance(4.9);
    EXPECT_EQ(overlays(), 1u);
    advance(0.2);
    EXPECT_EQ(overlays(), 0u);
    EXPECT_FALSE(command->loadingView());
    // Fade in and fade out, under one key.
    const std::vector<ui::Layer::Transition> fades{{"fade", "layerAnimation"}, {"fade", "layerAnimation"}};
    // Comparing the whole list also shows that the postponed stop added no extra fade.
    EXPECT_EQ(shell->tabs->view()->layer().transitions, fades);
}

// The page asks for 1 s; the overlay is still there at 1.5 s and gone by 2.1 s, which brackets the
// two-second floor.
TEST_F(NotificationCommand, DurationIsClampedToTwoSeconds) {
    command->loadingStart({}, Dictionary{{"duration", Value("1")}});
    advance(1.5);
    EXPECT_EQ(overlays(), 1u);
    advance(0.6);
    EXPECT_EQ(overlays(), 0u);
}

TEST_F(NotificationCommand, ASecondStartChangesNothing) {
    command->loadingStart({}, Dictionary{{"minDuration", Value("3")}});
    command->loadingStart({}, Dictionary{{"minDuration", Value("60")}});
    EXPECT_EQ(overlays(), 1u);
    // The first call's 3 is kept; the 60 from the second is ignored along with the rest of that
    // call.
    EXPECT_DOUBLE_EQ(command->loadingView()->minDuration(), 3);
    // Exactly the minimum has passed, so the stop that follows acts at once: the bound is
    // inclusive.
    advance(3);
    command->loadingStop({}, {});
    EXPECT_EQ(overlays(), 0u);
    command->loadingStop({}, {}); // nothing shown: nothing to do
}

// A stop set for one overlay never takes down the next: the first overlay would stop itself at
// 10 s, but the page stops it at 2 s and shows another at 3 s.
TEST_F(NotificationCommand, AnEarlierOverlaysStopLeavesTheNextOneAlone) {
    struct Case {
        const char* name;
        Dictionary laterOptions;
        double goneAt; // seconds from the start; 0: stays until the page stops it
    } cases[] = {
        {"no timer of its own", {}, 0},
        {"its own duration", Dictionary{{"duration", Value("20")}}, 23},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        command->loadingStart({}, Dictionary{{"duration", Value("10")}});
        advance(2);
        // No minDuration was given, so a stop at 2 s removes the overlay immediately, although its
        // own 10 s duration is still running.
        command->loadingStop({}, {});
        ASSERT_EQ(overlays(), 0u);
        advance(1);
        command->loadingStart({}, c.laterOptions);
        advance(8); // 11 s: past the first overlay's own stop
        EXPECT_EQ(overlays(), 1u);
        if (c.goneAt > 0) {
            // From 11 s this moves to 22.9 s for the case ending at 23, and the next step to 23.1
            // s. The later overlay's 20 s thus count from its own start at 3 s.
            advance(c.goneAt - 11 - 0.1);
            EXPECT_EQ(overlays(), 1u);
            advance(0.2);
        } else {
            command->loadingStop({}, {});
        }
        EXPECT_EQ(overlays(), 0u);
        EXPECT_FALSE(command->loadingView());
    }
}

TEST_F(NotificationCommand, OverlayLayoutAndDrawing) {
    command->loadingStart({}, {});
    auto overlay = command->loadingView();
    ASSERT_TRUE(overlay);
    EXPECT_EQ(overlay->frame(), (ui::Rect{0, 0, 320, 480}));
    EXPECT_FALSE(overlay->isOpaque());
    EXPECT_EQ(overlay->autoresizingMask(), ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleHeight);
    // The order matters to the casts below: label first, spinner second.
    ASSERT_EQ(overlay->subviews().size(), 2u);
    auto label = std::dynamic_pointer_cast<ui::Label>(overlay->subviews()[0]);
    auto spinner = std::dynamic_pointer_cast<ui::ActivityIndicatorView>(overlay->subviews()[1]);
    ASSERT_TRUE(label && spinner);
    EXPECT_EQ(label->text(), "Loading...");
    EXPECT_EQ(label->textAlignment(), ui::TextAlignment::Center);
    EXPECT_EQ(label->font()->pointSize(), ui::Font::labelFontSize());
    const double spinnerHeight = spinner->frame().size.height;
    // Label (50 high) and spinner are centred as one block, rounded down to whole units. A spinner
    // 37 high would give floor((480 - 87) / 2) = 196, with the spinner starting at 246.
    const double labelTop = std::floor((480 - (50 + spinnerHeight)) / 2);
    EXPECT_EQ(label->frame(), (ui::Rect{20, labelTop, 280, 50}));
    EXPECT_EQ(spinner->frame().origin.y, labelTop + 50);
    EXPECT_EQ(spinner->frame().origin.x, std::floor((320 - spinner->frame().size.width) / 2));
    EXPECT_TRUE(spinner->isAnimating());
    EXPECT_EQ(spinner->activityIndicatorViewStyle(), ui::ActivityIndicatorViewStyle::WhiteLarge);

    ui::GraphicsContext context;
    overlay->drawRect(context, overlay->bounds());
    // The panel: 319 × 479 inset by 8, corners of radius 5, filled dark and then outlined.
    ui::GraphicsContext expected;
    expected.addPath(bridge::NewPathWithRoundRect({8, 8, 303, 463}, 5));
    expected.setFillColor(ui::Color::black().withAlpha(0.85f));
    expected.fillPath();
    expected.addPath(bridge::NewPathWithRoundRect({8, 8, 303, 463}, 5));
    expected.setStrokeColor(ui::Color::whiteColor().withAlpha(0.25f));
    expected.strokePath();
    // Compares the recorded operations in order, so drawing the same picture by other steps, such
    // as outlining before filling, would fail.
    EXPECT_EQ(context.operations(), expected.operations());
}

// The rectangle spans x 10 to 110 and y 20 to 60. The path starts at (10, 55), one radius short of
// the corner at (10, 60), and that corner's arc comes last, ending where the path began.
TEST(RoundRectPath, StartsOnTheLeftEdgeAndArcsThroughEachCorner) {
    using K = ui::Path::Element::Kind;
    const std::vector<ui::Path::Element> expected{
        {K::MoveTo, {10, 55}, {}, 0},
        {K::ArcTo, {10, 20}, {110, 20}, 5},
        {K::ArcTo, {110, 20}, {110, 60}, 5},
        {K::ArcTo, {110, 60}, {10, 60}, 5},
        {K::ArcTo, {10, 60}, {10, 20}, 5},
        {K::Close, {}, {}, 0},
    };
    EXPECT_EQ(bridge::NewPathWithRoundRect({10, 20, 100, 40}, 5).elements(), expected);
}

TEST(DebugConsoleCommand, LogsTheLevelAndTheMessage) {
    // With no web view and no delegate the console still logs; a missing logLevel falls back to
    // INFO.
    bridge::DebugConsole console(nullptr, {});
    foundation::LogCapture log;
    console.log({"disk \"low\""}, Dictionary{{"logLevel", Value("WARN")}});
    console.log({"ready"}, {});
    console.log({}, {});
    EXPECT_TRUE(log.contains("[WARN] disk \"low\""));
    EXPECT_TRUE(log.contains("[INFO] ready"));
}

// A page's lines go to the log within the allowance its view's pages share, each cut to their
// length, however many and however long it writes.
TEST(DebugConsoleCommand, APagesLinesKeepToItsLogAllowance) {
    auto web = std::make_shared<ui::WebView>(ui::Rect{0, 0, 320, 480});
    // Unlike the test above, this console gets a real web view, since the allowance belongs to the
    // view.
    auto console = std::make_shared<bridge::DebugConsole>(web, std::weak_ptr<bridge::WebBridgeDelegate>());
    const ui::web::PageLimits limits;
    foundation::LogCapture log;
    for (int i = 0; i < 2 * static_cast<int>(limits.logBurst); ++i) console->log({std::string(10000, 'm')}, {});
    std::istringstream text(log.text());
    std::size_t lines = 0, longest = 0;
    for (std::string line; std::getline(text, line);)
        if (line.find("[INFO] mmm") != std::string::npos) ++lines, longest = std::max(longest, line.size());
    // Without this, a console that logged nothing would satisfy both upper bounds.
    EXPECT_GT(lines, 0u);
    EXPECT_LE(lines, static_cast<std::size_t>(limits.logBurst) + 10);
    // The measured line includes what the log puts around the message, such as the level, hence
    // the margin over the limit.
    EXPECT_LE(longest, limits.logLineBytes + 200);
}
