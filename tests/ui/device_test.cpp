// Device facts, ignored interaction, the window-hidden notice and what of a view shows.
#include "ui_fixture.h"

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Runtime.h"
#include "platform/ui/Window.h"

#include <fstream>
#include <regex>

using namespace quillan::ui;
using quillan::foundation::NotificationCenter;

namespace {

using DeviceTest = UiTest;

// Counts beginnings and endings apart, so a test can tell a touch that lost only its end from one
// that was dropped whole.
struct TapCounter : View {
    using View::View;
    int began = 0, ended = 0;
    void touchesBegan(const TouchSet&, const Event&) override { ++began; }
    void touchesEnded(const TouchSet&, const Event&) override { ++ended; }
};

TEST_F(DeviceTest, ModelNumberAndBatteryLevel) {
    auto& device = Device::currentDevice();
    // The firmware's product name where the machine gives one, else "".
    std::string product;
    // If the file cannot be opened, the read fails and product stays empty, which is then the
    // expected model number.
    std::getline(std::ifstream("/sys/class/dmi/id/product_name"), product);
    while (!product.empty() && (product.back() == ' ' || product.back() == '\r')) product.pop_back();
    EXPECT_EQ(device.modelNumber(), product);
    EXPECT_EQ(device.batteryLevel(), -1.0f) << "unknown on a headless machine";

    device.setModelNumber("N88AP");
    // 0.25 is exact in binary, so the plain equality check below holds without a tolerance.
    device.setBatteryLevel(0.25f);
    EXPECT_EQ(device.modelNumber(), "N88AP");
    EXPECT_EQ(device.batteryLevel(), 0.25f);
    device.reset();
    EXPECT_EQ(device.modelNumber(), product);
    EXPECT_EQ(device.batteryLevel(), -1.0f);
}

TEST_F(DeviceTest, TouchesAreDroppedWhileInteractionIsIgnored) {
    auto& app = Application::sharedApplication();
    auto window = std::make_shared<Window>();
    auto target = std::make_shared<TapCounter>(Rect(0, 0, 100, 100));
    window->addSubview(target);
    window->makeKeyAndVisible();

    EXPECT_FALSE(app.isIgnoringInteractionEvents());
    app.beginIgnoringInteractionEvents();
    app.beginIgnoringInteractionEvents(); // two parts of the program each hold the screen
    EXPECT_EQ(app.ignoringInteractionEventsCount(), 2);
    window->tap({10, 10});
    app.endIgnoringInteractionEvents();
    EXPECT_TRUE(app.isIgnoringInteractionEvents()) << "the other still holds it";
    window->tap({10, 10});
    // Covers both taps, the one made at count 2 and the one made at count 1; neither half of
    // either may arrive.
    EXPECT_EQ(target->began + target->ended, 0);

    app.endIgnoringInteractionEvents();
    EXPECT_FALSE(app.isIgnoringInteractionEvents());
    window->tap({10, 10});
    EXPECT_EQ(target->began, 1);
    EXPECT_EQ(target->ended, 1);

    // An end too many does not leave credit for the next begin.
    app.endIgnoringInteractionEvents();
    // The count stops at 0. If it fell to -1, the next begin would only bring it back to 0 and
    // touches would still get through.
    EXPECT_EQ(app.ignoringInteractionEventsCount(), 0);
    app.beginIgnoringInteractionEvents();
    EXPECT_TRUE(app.isIgnoringInteractionEvents());
    // A finger put down while ignored stays ignored when it is lifted afterwards.
    window->touchesBeganAt({{10, 10}}, 1);
    app.endIgnoringInteractionEvents();
    window->touchesEndedAt({{10, 10}}, 2);
    // Both counts still stand at 1 from the earlier tap: the target never got this touch's
    // beginning, so it does not get its end either.
    EXPECT_EQ(target->began, 1);
    EXPECT_EQ(target->ended, 1);
    // One that was down before the ignoring began has its later events dropped.
    window->touchesBeganAt({{10, 10}}, 3);
    app.beginIgnoringInteractionEvents();
    window->touchesEndedAt({{10, 10}}, 4);
    // The beginning was delivered and raised began to 2; the end came while interaction was
    // ignored, so ended stays at 1.
    EXPECT_EQ(target->began, 2);
    EXPECT_EQ(target->ended, 1);

    // One begin is still open from above, so the count is now 2. A single end would not clear it,
    // but reset() does.
    app.beginIgnoringInteractionEvents();
    app.reset();
    EXPECT_FALSE(app.isIgnoringInteractionEvents());
}

TEST_F(DeviceTest, AWindowThatWasShowingPostsWhenHidden) {
    std::vector<const void*> hidden;
    // No sender is named, so a stray notice from the other window or from the plain view would be
    // recorded too.
    auto token = NotificationCenter::defaultCenter().addObserver(
        kWindowDidBecomeHiddenNotification, nullptr, [&](const auto& n) { hidden.push_back(n.object); });
    auto window = std::make_shared<Window>(); // made hidden: no notice
    auto other = std::make_shared<Window>();
    window->setHidden(true);
    EXPECT_TRUE(hidden.empty());
    window->makeKeyAndVisible();
    other->makeKeyAndVisible();
    window->setHidden(true);
    window->setHidden(true); // already hidden
    // This window is already showing, so nothing changes and nothing is posted.
    other->setHidden(false);
    EXPECT_EQ(hidden, std::vector<const void*>{window.get()});
    // A plain view hidden is no window.
    auto view = std::make_shared<View>(Rect(0, 0, 10, 10));
    other->addSubview(view);
    view->setHidden(true);
    EXPECT_EQ(hidden.size(), 1u);
    // The lambda refers to the local vector, so it must be removed before the test returns.
    NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(DeviceTest, VisibleRectanglesAreClippedByEveryAncestor) {
    auto window = std::make_shared<Window>(Rect(0, 0, 320, 480));
    // A list area scrolled 50 points down: its bounds start at y 50.
    auto list = std::make_shared<View>(Rect(0, 100, 320, 200));
    // The list now shows y 50 to 250 of its own coordinates; the frames of its rows below are
    // measured in those.
    list->setBounds(Rect(0, 50, 320, 200));
    window->addSubview(list);
    auto row = [&](const Rect& frame, const std::shared_ptr<View>& parent) {
        auto v = std::make_shared<View>(frame);
        parent->addSubview(v);
        return v;
    };
    const auto inside = row(Rect(10, 60, 100, 40), list);
    // Covers y 30 to 70, and the list shows from 50 on, so the lower 20 points remain: y 20,
    // height 20 in the row's own coordinates.
    const auto scrolledAbove = row(Rect(0, 30, 320, 40), list);
    // Runs from x 300 to 350 and is cut at 320, which leaves 20 of its 50 points.
    const auto pastTheRight = row(Rect(300, 100, 50, 50), list);
    const auto gone = row(Rect(0, 300, 320, 40), list);
    const auto touching = row(Rect(0, 250, 320, 10), list); // starts where the list ends
    // Its first 20 points each way lie outside the parent, leaving 40 by 40 from (20, 20). The
    // parent is wholly visible, so the list cuts nothing more.
    const auto nested = row(Rect(-20, -20, 60, 60), inside); // out past its parent's corner
    // Spans x -50 to 50 and y 460 to 560. The window keeps x 0 to 50 and y 460 to 480, which is
    // (50, 0) with size 50 by 20 in the view's own coordinates.
    const auto offScreen = row(Rect(-50, 460, 100, 100), window);

    // The expected rectangles are in each view's own bounds coordinates, which is why the list's
    // starts at y 50 and not at its frame's 100.
    const struct {
        const char* what;
        std::shared_ptr<View> view;
        Rect visible;
    } cases[] = {
        {"wholly inside", inside, Rect(0, 0, 100, 40)},
        {"half scrolled away", scrolledAbove, Rect(0, 20, 320, 20)},
        {"past the right edge", pastTheRight, Rect(0, 0, 20, 50)},
        {"the parent clips, then the grandparent", nested, Rect(20, 20, 40, 40)},
        {"partly off the window", offScreen, Rect(50, 0, 50, 20)},
        {"the window itself", window, Rect(0, 0, 320, 480)},
        {"the list", list, Rect(0, 50, 320, 200)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.view->visibleRect(), c.visible);
    }
    for (const auto& v : {gone, touching}) {
        EXPECT_TRUE(v->visibleRect().isNull());
        // A null rectangle does not contain even its own origin, so a hit test against it fails
        // everywhere.
        EXPECT_FALSE(v->visibleRect().contains(v->visibleRect().origin));
    }
    // A view without a superview shows its bounds.
    View alone(Rect(5, 5, 30, 30));
    // The frame's origin (5, 5) belongs to the superview's coordinates and does not appear in the
    // result.
    EXPECT_EQ(alone.visibleRect(), Rect(0, 0, 30, 30));
    // The null rectangle stays null wherever it is moved.
    EXPECT_TRUE(Rect::null().offsetBy(-1e9, -1e9).isNull());
    EXPECT_TRUE(Rect(0, 0, 10, 10).intersection(Rect::null()).isNull());
    // x 5 to 15 meets 0 to 10 in 5 to 10, and y -5 to 5 meets 0 to 10 in 0 to 5.
    EXPECT_EQ(Rect(0, 0, 10, 10).intersection(Rect(5, -5, 10, 10)), Rect(5, 0, 5, 5));
}

TEST_F(DeviceTest, AnyObjectDescribesItselfByClassAndAddress) {
    // Held through a View pointer on purpose: the description must name the class the object was
    // made as, not the pointer's type.
    std::shared_ptr<View> window = std::make_shared<Window>();
    const std::string description = quillan::foundation::objectDescription(window);
    EXPECT_TRUE(std::regex_match(description, std::regex("<Window: 0x[0-9a-f]+>"))) << description;
    EXPECT_EQ(quillan::foundation::objectDescription(*window), description);
    // Both windows are alive during this comparison, so their addresses cannot be the same.
    EXPECT_NE(quillan::foundation::objectDescription(std::make_shared<Window>()), description);
}

} // namespace
