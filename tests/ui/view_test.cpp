/*
 * Exercises the view layer through its public calls: geometry, the view tree, autoresizing, hit
 * testing, touches, animations, drawing and text measuring. Each test in the ViewTest group builds
 * its own views or windows and relies on the fixture to clear shared state, such as the list of
 * committed animations, before and after it. Work that is put off, such as did-stop handlers and
 * drawing, is reached by running the main run loop until a condition holds. The last test stands
 * apart from the fixture and checks in debug builds that changes from another thread stop the
 * process.
 */
#include "ui_fixture.h"

#include "platform/foundation/RunLoop.h"
#include "platform/ui/Control.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

#include <functional>
#include <thread>
#include <vector>

using namespace quillan::ui;
using quillan::foundation::RunLoop;

using ViewTest = UiTest;

// Three taps cover the three outcomes. The first is asked and refused, so both items stay; the
// second is asked again and pops "Two"; the third finds one item left and doesn't reach the
// delegate. That is why asked holds "Two" twice and popped holds it once.
TEST_F(ViewTest, AStandaloneBarAsksItsDelegateBeforePoppingItsItem) {
    struct Delegate : NavigationBarDelegate {
        bool allow = false;
        std::vector<std::string> asked, popped;
        bool navigationBarShouldPopItem(NavigationBar&, const std::shared_ptr<NavigationItem>& item) override {
            asked.push_back(item->title());
            return allow;
        }
        void navigationBarDidPopItem(NavigationBar&, const std::shared_ptr<NavigationItem>& item) override {
            popped.push_back(item->title());
        }
    };
    auto delegate = std::make_shared<Delegate>();
    NavigationBar bar;
    bar.setDelegate(delegate);
    bar.setItems({std::make_shared<NavigationItem>("One"), std::make_shared<NavigationItem>("Two")});
    bar.tapBackButton();
    EXPECT_EQ(bar.items().size(), 2u) << "refused";
    delegate->allow = true;
    bar.tapBackButton();
    EXPECT_EQ(bar.items().size(), 1u);
    bar.tapBackButton(); // no back button on a single item
    EXPECT_EQ(delegate->asked, (std::vector<std::string>{"Two", "Two"}));
    EXPECT_EQ(delegate->popped, (std::vector<std::string>{"Two"}));
}

// The right edge is 10 + 30 = 40 and the vertical middle 20 + 40 / 2 = 40. A rectangle contains
// its origin but not its right edge, so x = 40 is already outside. An inset of 5 takes 5 from each
// side, hence 10 off both width and height.
TEST_F(ViewTest, GeometryHelpers) {
    Rect r(10, 20, 30, 40);
    EXPECT_EQ(r.maxX(), 40);
    EXPECT_EQ(r.midY(), 40);
    EXPECT_TRUE(r.contains({10, 20}));
    EXPECT_FALSE(r.contains({40, 20}));
    EXPECT_EQ(r.insetBy(5, 5), Rect(15, 25, 20, 30));
    EXPECT_EQ(toString(r), "{{10, 20}, {30, 40}}");
    // The operation added last acts on the point first: (1, 0) turns a quarter to (0, 1), then
    // moves to (100, 1). In the other order the shift would be turned as well. The cosine of a
    // rounded pi / 2 isn't exactly zero, so the results are compared with a tolerance.
    auto t = AffineTransform::identity().translated(100, 0).rotated(3.14159265358979323846 / 2);
    Point p = t.apply(Point{1, 0});
    EXPECT_NEAR(p.x, 100, 1e-9);
    EXPECT_NEAR(p.y, 1, 1e-9);
    EXPECT_TRUE(t.concat(t.inverted()).apply(Point{3, 4}).x - 3 < 1e-9);
}

TEST_F(ViewTest, SubviewsOrderTagsAndParents) {
    auto root = std::make_shared<View>(Rect(0, 0, 320, 480));
    auto a = std::make_shared<View>(Rect(0, 0, 10, 10));
    auto b = std::make_shared<View>(Rect(0, 0, 10, 10));
    auto c = std::make_shared<View>(Rect(0, 0, 10, 10));
    b->setTag(1234);
    root->addSubview(a);
    root->addSubview(b);
    // Subviews are listed from back to front, so index 0 puts c behind a and b.
    root->insertSubview(c, 0);
    EXPECT_EQ(root->subviews(), (std::vector<std::shared_ptr<View>>{c, a, b}));
    // From c, a, b this gives b, c, a; bringing c to the front then gives b, a, c.
    root->sendSubviewToBack(b);
    root->bringSubviewToFront(c);
    EXPECT_EQ(root->subviews(), (std::vector<std::shared_ptr<View>>{b, a, c}));
    EXPECT_EQ(root->viewWithTag(1234), b);
    EXPECT_EQ(root->viewWithTag(99), nullptr);
    // Adding to another parent moves the view.
    a->addSubview(b);
    EXPECT_EQ(root->subviews().size(), 2u);
    EXPECT_EQ(b->superview(), a);
    EXPECT_TRUE(b->isDescendantOfView(root.get()));
    b->removeFromSuperview();
    EXPECT_EQ(b->superview(), nullptr);
    // Here a is still a child of root, so accepting root under a would close a loop in the tree.
    // The call throws instead.
    EXPECT_THROW(a->addSubview(root), quillan::foundation::Exception);
}

// The list of subviews is the caller's own copy: a walk over it that removes, re-adds or adds
// views (as a take-over tidying a window does) sees every view once, and changing the copy
// changes nothing in the view.
TEST_F(ViewTest, SubviewsAreACopyAWalkMayChangeTheTreeUnder) {
    auto window = std::make_shared<View>(Rect(0, 0, 320, 480));
    std::vector<std::shared_ptr<View>> views;
    for (int i = 0; i < 5; ++i) {
        views.push_back(std::make_shared<View>(Rect(0, 0, 320, 480)));
        window->addSubview(views.back());
    }
    int seen = 0;
    // The loop takes its list once, before the first pass. Walking the view's live list would
    // break here, because each removal shifts the elements under the iterator.
    for (const auto& view : window->subviews()) {
        ++seen;
        view->removeFromSuperview();
    }
    EXPECT_EQ(seen, 5);
    EXPECT_TRUE(window->subviews().empty());

    for (const auto& view : views) window->addSubview(view);
    seen = 0;
    for (const auto& view : window->subviews()) {
        ++seen;
        view->removeFromSuperview();
        view->setBounds(Rect(0, 0, 320, 460));
        // Each pass moves its view to the end and puts a new one after it. After the first pass
        // the order is v1, v2, v3, v4, v0, new; after the fifth, the old views hold the even
        // places and the new ones the odd, ten in all.
        window->addSubview(view);
        window->addSubview(std::make_shared<View>(Rect(0, 0, 1, 1)));
    }
    EXPECT_EQ(seen, 5);
    auto after = window->subviews();
    ASSERT_EQ(after.size(), 10u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(after[2 * i], views[i]);
        EXPECT_EQ(after[2 * i]->bounds(), Rect(0, 0, 320, 460));
    }

    auto copy = window->subviews();
    copy.clear();
    EXPECT_EQ(window->subviews().size(), 10u);
}

// The parent grows by 160 in width and 44 in height, and a flexible dimension takes up the whole
// difference: 44 + 44 = 88 for stretch, 100 + 160 = 260 and 24 + 44 = 68 for both. Origins stay
// put, and a view without a mask keeps its frame.
TEST_F(ViewTest, AutoresizingFollowsTheSuperviewsSize) {
    auto parent = std::make_shared<View>(Rect(0, 0, 320, 44));
    auto stretch = std::make_shared<View>(Rect(0, 0, 320, 44));
    stretch->setAutoresizingMask(kAutoresizingFlexibleHeight);
    auto both = std::make_shared<View>(Rect(10, 10, 100, 24));
    both->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    auto fixed = std::make_shared<View>(Rect(5, 5, 10, 10));
    parent->addSubview(stretch);
    parent->addSubview(both);
    parent->addSubview(fixed);
    parent->setFrame(Rect(0, 0, 480, 88));
    EXPECT_EQ(stretch->frame(), Rect(0, 0, 320, 88));
    EXPECT_EQ(both->frame(), Rect(10, 10, 260, 68));
    EXPECT_EQ(fixed->frame(), Rect(5, 5, 10, 10));
}

TEST_F(ViewTest, HitTestingAndConversionRespectHiddenAndInteraction) {
    // In window coordinates inner covers x from 10 to 60 and y from 110 to 160, so (20, 120) lies
    // in both inner and panel, while (200, 120) lies in panel alone.
    auto window = std::make_shared<Window>();
    auto panel = std::make_shared<View>(Rect(0, 100, 320, 100));
    auto inner = std::make_shared<View>(Rect(10, 10, 50, 50));
    window->addSubview(panel);
    panel->addSubview(inner);
    EXPECT_EQ(window->hitTest({20, 120}, nullptr), nullptr); // not yet visible
    window->makeKeyAndVisible();
    EXPECT_EQ(window->hitTest({20, 120}, nullptr), inner);
    EXPECT_EQ(window->hitTest({200, 120}, nullptr), panel);
    // A null view stands for the window's coordinates here: inner's origin is 0 + 10 across and
    // 100 + 10 down. The next check goes the other way, (15 - 10, 115 - 110).
    EXPECT_EQ(inner->convertPointToView({0, 0}, nullptr), (Point{10, 110}));
    EXPECT_EQ(inner->convertPointFromView({15, 115}, window.get()), (Point{5, 5}));
    inner->setHidden(true);
    EXPECT_EQ(window->hitTest({20, 120}, nullptr), panel);
    // Turning interaction off takes panel and everything below it out of hit testing, so the point
    // falls through to the window itself.
    panel->setUserInteractionEnabled(false);
    EXPECT_EQ(window->hitTest({20, 120}, nullptr), window);
}

TEST_F(ViewTest, AnimationsApplyAtOnceAndReportDidStopOnTheRunLoop) {
    auto bar = std::make_shared<View>(Rect(0, 20, 320, 44));
    std::vector<std::string> stopped;
    View::beginAnimations("hideNavigationBarView");
    View::setAnimationDuration(1.0);
    View::setAnimationBeginsFromCurrentState(true);
    // The handler captures stopped by reference and runs after the commit, so the vector has to
    // outlive the run loop call below.
    View::setAnimationDidStopHandler([&](const std::string& name, bool finished) {
        if (finished) stopped.push_back(name);
    });
    // This is the one change made between begin and commit, which is why the record counts a
    // single change.
    bar->setFrame(Rect(0, 20 - 44, 320, 44));
    View::commitAnimations();
    EXPECT_EQ(bar->frame(), Rect(0, -24, 320, 44)); // applied at once
    EXPECT_TRUE(stopped.empty());                   // the did-stop comes on the loop
    RunLoop::main().runUntil([&] { return !stopped.empty(); }, 2);
    EXPECT_EQ(stopped, (std::vector<std::string>{"hideNavigationBarView"}));
    ASSERT_EQ(View::committedAnimations().size(), 1u);
    auto& rec = View::committedAnimations()[0];
    EXPECT_EQ(rec.name, "hideNavigationBarView");
    EXPECT_EQ(rec.duration, 1.0);
    EXPECT_TRUE(rec.beginsFromCurrentState);
    EXPECT_EQ(rec.changes, 1);

    bool done = false;
    // In the block form the changes also apply before the call returns, so alpha can be checked at
    // once, while the completion waits for the run loop.
    View::animateWithDuration(0.3, [&] { bar->setAlpha(0.5); }, [&](bool) { done = true; });
    EXPECT_EQ(bar->alpha(), 0.5);
    RunLoop::main().runUntil([&] { return done; }, 2);
    EXPECT_TRUE(done);
}

namespace {
// Logs touches in the view's own coordinates, so a test can check both that a touch arrived and
// that it was converted from the window's.
struct TouchLog : View {
    using View::View;
    std::vector<std::string> log;
    void touchesBegan(const TouchSet& t, const Event&) override {
        log.push_back("began " + toString(t.front()->locationInView(this)));
    }
    void touchesEnded(const TouchSet& t, const Event&) override {
        log.push_back("ended " + toString(t.front()->locationInView(this)) + " taps " + std::to_string(t.front()->tapCount()));
    }
};
} // namespace

TEST_F(ViewTest, TouchesReachTheViewUnderTheFingerThroughTheWindow) {
    auto window = std::make_shared<Window>();
    auto target = std::make_shared<TouchLog>(Rect(100, 100, 50, 50));
    window->addSubview(target);
    window->makeKeyAndVisible();
    // The view's origin is (100, 100), so a tap at (110, 120) is logged as {10, 20}. The last
    // argument comes back as the tap count.
    window->tap({110, 120}, 5.0, 2);
    EXPECT_EQ(target->log, (std::vector<std::string>{"began {10, 20}", "ended {10, 20} taps 2"}));
    // A touch that began elsewhere never reaches it.
    window->tap({10, 10});
    EXPECT_EQ(target->log.size(), 2u);

    auto button = std::make_shared<Button>(ButtonType::RoundedRect, Rect(0, 300, 100, 40));
    int pressed = 0;
    button->addTarget(this, [&](auto&) { ++pressed; }, kControlEventTouchUpInside);
    window->addSubview(button);
    window->tap({50, 320});
    EXPECT_EQ(pressed, 1);
    // The touch starts inside the button but ends outside it, so touch-up-inside must not fire and
    // the count stays at 1.
    window->touchesBeganAt({{50, 320}}, 1);
    window->touchesEndedAt({{250, 20}}, 2); // lifted outside
    EXPECT_EQ(pressed, 1);
}

TEST_F(ViewTest, DisplayPassDrawsMarkedViewsInVisibleWindows) {
    struct Drawn : View {
        using View::View;
        void drawRect(GraphicsContext& c, const Rect& r) override {
            c.setStrokeColor(Color::blackColor());
            c.strokeLine({0, r.height() - 1}, {r.width(), r.height() - 1});
        }
    };
    auto window = std::make_shared<Window>();
    auto v = std::make_shared<Drawn>(Rect(0, 0, 100, 30));
    window->addSubview(v);
    window->makeKeyAndVisible();
    // This only marks the view; the drawing happens in a later pass of the run loop.
    v->setNeedsDisplay();
    RunLoop::main().runUntil([&] { return v->drawCount() == 1; }, 2);
    // Setting the stroke colour makes no entry of its own, so two calls in drawRect leave one line
    // in the log. Its y is 30 - 1 = 29.
    ASSERT_EQ(v->lastDrawing().size(), 1u);
    EXPECT_EQ(v->lastDrawing()[0], "strokeLine {0, 29} {100, 29} (0 1) width 1");
}

// Heights come in whole lines: 18 for one and 36 for two at this font. The UTF-16 length counts
// one unit for the letter and two for the four-byte emoji.
TEST_F(ViewTest, TextMetricsAreDeterministic) {
    auto bold15 = Font::boldSystemFontOfSize(15);
    EXPECT_EQ(bold15->lineHeight(), 18);
    Size one = sizeWithFont("Short headline", *bold15, Size{280, 1000});
    EXPECT_EQ(one.height, 18);
    Size two = sizeWithFont("A much longer headline that certainly needs two lines here", *bold15, Size{280, 1000});
    EXPECT_EQ(two.height, 36);
    EXPECT_LE(two.width, 280);
    EXPECT_EQ(utf16Length("a\xF0\x9F\x98\x80"), 3u);
}

#ifndef NDEBUG
// Views and controllers belong to the main thread: a debug build stops at the first change made
// from another thread, naming the function, instead of racing the main thread's layout.
TEST(MainThreadDeathTest, ChangingAViewOrControllerOffTheMainThreadStops) {
    // This style runs the test binary afresh for each death check instead of going on from a plain
    // fork, which is unreliable once threads are involved.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    // The name is the function expected in the message, not always the one called: addSubview is
    // reported as insertSubview.
    const std::vector<Case> cases{
        {"setHidden", [] { std::make_shared<View>(Rect(0, 0, 10, 10))->setHidden(true); }},
        {"insertSubview",
         [] { std::make_shared<View>()->addSubview(std::make_shared<View>()); }},
        {"beginAppearance", [] { std::make_shared<ViewController>()->beginAppearance(true, false); }},
        {"view", [] { std::make_shared<ViewController>()->view(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The thread starts in the child process, so the stop doesn't end the test run. Without
        // the join, destroying a running thread would itself end the child, perhaps before the
        // expected message was written.
        EXPECT_DEATH(std::thread(c.change).join(), std::string(c.name) + ".*called off the main thread");
    }
    // On the main thread the same changes go through.
    for (const auto& c : cases) c.change();
}
#endif
