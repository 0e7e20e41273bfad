// View animation blocks and layer animations on the virtual clock: what each records, when it
// ends, and that its did-stop is told exactly once.
#include "ui_fixture.h"

#include "platform/ui/Animation.h"
#include "platform/ui/Window.h"

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace quillan::ui;
using quillan::foundation::Clock;
using quillan::foundation::Date;

namespace {

// Runs each test on a virtual clock that starts at 1000 seconds and moves only when the test
// advances it, so ends and stops can be checked to the hundredth of a second without waiting.
class AnimationTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        Clock::useVirtual(Date{1000});
    }
    void TearDown() override {
        // The switch is shared by all views and the first test leaves it off; without this, later
        // tests would run with animations disabled.
        View::setAnimationsEnabled(true);
        Clock::useReal();
        UiTest::TearDown();
    }
    static void advance(double seconds) { advanceVirtualClock(seconds); }
};

// Every did-stop a handler heard: the animation's description and whether it finished.
struct StopLog {
    std::vector<std::pair<std::string, bool>> stops;
    // The handler keeps a bare pointer to this log, and layers copy the handler along with the
    // animation. The log must therefore stay where it is for as long as any copy may still tell
    // its stop.
    Animation::DidStop handler() {
        return [this](const Animation& a, bool finished) { stops.emplace_back(a.description(), finished); };
    }
};

// Grows to 1.4 times the size at 0.15 s (0.3 of 0.5 s), then shrinks to almost nothing at the end.
// Filling forwards and not being removed on completion make it stay on the layer after it has
// ended.
std::shared_ptr<KeyframeAnimation> pulse() {
    auto a = KeyframeAnimation::animationWithKeyPath(kLayerKeyTransform);
    a->setValues({Transform3D::identity(), Transform3D::scale(1.4, 1.4, 1), Transform3D::scale(0.001, 0.001, 1)});
    a->setKeyTimes({0, 0.3, 1});
    a->setDuration(0.5);
    a->setFillMode(FillMode::Forwards);
    a->setRemovedOnCompletion(false);
    return a;
}

} // namespace

TEST_F(AnimationTest, ABlockRecordsItsWindowTransitionAndStopsOnceWhenItsTimeIsUp) {
    auto window = std::make_shared<Window>();
    auto overlay = std::make_shared<View>(Rect(0, 0, 320, 480));
    window->addSubview(overlay);
    // Only the address matters: the record must hand back the same pointer, and the value is not
    // read.
    int context = 7;
    std::vector<std::string> stopped;
    View::beginAnimations("ShowAdOverlayView", &context);
    View::setAnimationDuration(0.5);
    View::setAnimationDelay(0.25);
    View::setAnimationTransition(ViewAnimationTransition::CurlDown, window, true);
    View::setAnimationDidStopHandler([&](const std::string& name, bool finished) {
        stopped.push_back(name + (finished ? " finished" : " cut short"));
    });
    // Changed between begin and commit, as a view's change in an animation block is.
    overlay->setAlpha(0);
    View::commitAnimations();

    ASSERT_EQ(View::committedAnimations().size(), 1u);
    const AnimationRecord& r = View::committedAnimations()[0];
    EXPECT_EQ(r.context, &context);
    EXPECT_EQ(r.transition, ViewAnimationTransition::CurlDown);
    // The record holds the window weakly, so it has to be locked before it can be compared.
    EXPECT_EQ(r.transitionView.lock(), window);
    EXPECT_TRUE(r.transitionCached);
    EXPECT_EQ(r.committedAt, Date{1000});
    // Committed at 1000, plus the delay of 0.25 and the duration of 0.5.
    EXPECT_EQ(r.stopsAt, Date{1000.75});
    EXPECT_EQ(overlay->alpha(), 0); // the change itself is at once

    // At 1000.7 the block still has 0.05 s to go; the next step takes the clock to 1000.76, just
    // past its end.
    advance(0.7);
    EXPECT_TRUE(stopped.empty());
    advance(0.06);
    EXPECT_EQ(stopped, std::vector<std::string>{"ShowAdOverlayView finished"});
    // Long after the end, a second stop would show up as a second entry.
    advance(10);
    EXPECT_EQ(stopped.size(), 1u);

    // With animations off the block ends on the next turn, whatever its duration.
    View::setAnimationsEnabled(false);
    View::beginAnimations("canvasClose");
    View::setAnimationDuration(3);
    View::setAnimationDidStopHandler([&](const std::string& name, bool) { stopped.push_back(name); });
    View::commitAnimations();
    // Lets the pending work run without moving the clock, so the stop cannot come from the 3
    // seconds having passed.
    advance(0);
    EXPECT_EQ(stopped.back(), "canvasClose");
}

TEST_F(AnimationTest, WindowTransitionNames) {
    const std::pair<ViewAnimationTransition, const char*> cases[] = {
        {ViewAnimationTransition::None, "none"},
        {ViewAnimationTransition::FlipFromLeft, "flipFromLeft"},
        {ViewAnimationTransition::FlipFromRight, "flipFromRight"},
        {ViewAnimationTransition::CurlUp, "curlUp"},
        {ViewAnimationTransition::CurlDown, "curlDown"},
    };
    for (const auto& [transition, name] : cases) {
        EXPECT_STREQ(viewAnimationTransitionName(transition), name);
        // The block changes no view, and is recorded all the same.
        View::beginAnimations("x");
        View::setAnimationTransition(transition, nullptr, false);
        View::commitAnimations();
        EXPECT_EQ(View::committedAnimations().back().transition, transition);
    }
}

TEST_F(AnimationTest, LayerAnimationsEndAtTheirActiveTimeOnTheClock) {
    struct Case {
        const char* name;
        std::function<void(Animation&)> set;
        // Seconds from the moment the animation is added, not a time on the clock, which runs on
        // from one case to the next.
        double ends;
    };
    // The end is the begin time plus duration times repeats, doubled when it reverses and divided
    // by the speed. Two reversing repeats of 0.5 s give 0.5 * 2 * 2 = 2, and a begin of 1 at
    // double speed gives 1 + 0.5 / 2 = 1.25.
    const std::vector<Case> cases{
        {"default duration", [](Animation&) {}, 0.25},
        {"duration", [](Animation& a) { a.setDuration(0.5); }, 0.5},
        {"repeats", [](Animation& a) { a.setDuration(0.5), a.setRepeatCount(3); }, 1.5},
        {"repeats and reverses", [](Animation& a) { a.setDuration(0.5), a.setRepeatCount(2), a.setAutoreverses(true); }, 2},
        {"begins later at double speed", [](Animation& a) { a.setDuration(0.5), a.setBeginTime(1), a.setSpeed(2); }, 1.25},
        {"half a repeat", [](Animation& a) { a.setDuration(1), a.setRepeatCount(0.5); }, 0.5},
        {"offset does not lengthen", [](Animation& a) { a.setDuration(0.5), a.setTimeOffset(0.2); }, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Layer layer;
        StopLog log;
        BasicAnimation a(kLayerKeyOpacity);
        a.setFromValue(0.0);
        a.setToValue(1.0);
        // The case and the handler must be applied before addAnimation, because the layer takes a
        // copy.
        c.set(a);
        a.setDidStopHandler(log.handler());
        EXPECT_DOUBLE_EQ(a.endTime(), c.ends);
        layer.addAnimation(a, "fade");
        ASSERT_TRUE(layer.animationForKey("fade"));
        EXPECT_EQ(layer.animationKeys(), std::vector<std::string>{"fade"});
        // Stops 0.01 s short of the end; the next step lands 0.01 s past it.
        advance(c.ends - 0.01);
        EXPECT_TRUE(log.stops.empty());
        advance(0.02);
        ASSERT_EQ(log.stops.size(), 1u);
        EXPECT_TRUE(log.stops[0].second);
        EXPECT_FALSE(layer.animationForKey("fade")); // removed on completion
        advance(5);
        EXPECT_EQ(log.stops.size(), 1u);
    }
}

TEST_F(AnimationTest, AnimationRepeatingForEverNeverStopsByItself) {
    Layer layer;
    StopLog log;
    BasicAnimation spin(kLayerKeyTransform);
    spin.setRepeatCount(Animation::kRepeatForever);
    spin.setDidStopHandler(log.handler());
    layer.addAnimation(spin, "spin");
    // At the default duration of 0.25 s this hour covers 14400 repeats, and none of them may count
    // as an end.
    advance(3600);
    EXPECT_TRUE(log.stops.empty());
    layer.removeAnimationForKey("spin");
    ASSERT_EQ(log.stops.size(), 1u);
    // Taken off by hand, it is told as not finished.
    EXPECT_FALSE(log.stops[0].second);
}

TEST_F(AnimationTest, AKeptAnimationStaysAfterItsEndAndIsToldOnlyOnce) {
    Layer layer;
    StopLog log;
    auto a = pulse();
    a->setDidStopHandler(log.handler());
    layer.addAnimation(*a, "BanzoPulseAnimation");
    // The layer holds a copy: later changes to the caller's animation do not reach it.
    a->setDuration(9);
    // The layer hands out the base type, and the cast also proves that the copy kept its keyframe
    // type.
    auto held = std::dynamic_pointer_cast<const KeyframeAnimation>(layer.animationForKey("BanzoPulseAnimation"));
    ASSERT_TRUE(held);
    EXPECT_EQ(held->description(),
              "keyframe transform values [identity, [1.4 0 0 1.4 0 0], [0.001 0 0 0.001 0 0]] times [0, 0.3, 1] "
              "duration 0.5 fill forwards kept");
    // Exactly the duration, with nothing to spare: reaching the end is enough for the stop.
    advance(0.5);
    ASSERT_EQ(log.stops.size(), 1u);
    EXPECT_TRUE(log.stops[0].second);
    ASSERT_EQ(layer.animations().size(), 1u);
    // The entry is still held but marked as ended, which is how a kept animation differs from a
    // running one.
    EXPECT_TRUE(layer.animations()[0].ended);
    EXPECT_EQ(layer.animations()[0].addedAt, Date{1000});
    layer.removeAllAnimations();
    EXPECT_TRUE(layer.animations().empty());
    // Its stop was told when it ended, so removing it now must not tell a second one.
    EXPECT_EQ(log.stops.size(), 1u);
}

TEST_F(AnimationTest, RemovedOrReplacedBeforeItsEndItStopsUnfinishedOnce) {
    Layer layer;
    StopLog first, second;
    BasicAnimation a(kLayerKeyPosition);
    a.setToValue(Point{10, 20});
    a.setDuration(1);
    a.setDidStopHandler(first.handler());
    BasicAnimation b(kLayerKeyPosition);
    b.setDuration(1);
    b.setDidStopHandler(second.handler());
    layer.addAnimation(a, "move");
    advance(0.5);
    // Reusing the key replaces the first animation halfway through, which tells its stop as
    // unfinished at once. The second one's own second starts here, so it ends at 1.5 s.
    layer.addAnimation(b, "move");
    EXPECT_EQ(first.stops, (std::vector<std::pair<std::string, bool>>{{"basic position to {10, 20} duration 1", false}}));
    // The clock is now at 1.1 s: the replaced animation would have ended at 1.0 and must stay
    // silent, and the new one is still running.
    advance(0.6); // past the first one's end
    EXPECT_EQ(first.stops.size(), 1u);
    EXPECT_TRUE(second.stops.empty());
    // At 1.6 s the second one is past its end at 1.5.
    advance(0.5);
    ASSERT_EQ(second.stops.size(), 1u);
    EXPECT_TRUE(second.stops[0].second);

    // Animations added without a key are held but not listed by key.
    layer.addAnimation(a);
    EXPECT_TRUE(layer.animationKeys().empty());
    EXPECT_EQ(layer.animations().size(), 1u);
}

TEST_F(AnimationTest, ADidStopMayStartTheNextAnimationOnTheSameKey) {
    Layer layer;
    int stops = 0;
    BasicAnimation grow(kLayerKeyBounds);
    grow.setDuration(0.2);
    grow.setDidStopHandler([&](const Animation&, bool) {
        // The count limits the chain to one restart; without it each stop would add the animation
        // again and it would never end. The handler refers to `grow` itself, which must outlive
        // the layer's copies.
        if (++stops == 1) layer.addAnimation(grow, "bounce"); // the copy keeps this handler
    });
    layer.addAnimation(grow, "bounce");
    advance(0.2);
    EXPECT_EQ(stops, 1);
    // The ended animation must be off the layer before its stop is told. Were its key cleared
    // afterwards, the animation just added under the same key would go with it.
    EXPECT_TRUE(layer.animationForKey("bounce"));
    advance(0.2);
    EXPECT_EQ(stops, 2);
    EXPECT_FALSE(layer.animationForKey("bounce"));
}

TEST_F(AnimationTest, AViewGoneWithItsAnimationsTellsNobody) {
    // Declared outside the block so that it outlives the view, and a late stop would be seen here.
    StopLog log;
    {
        auto v = std::make_shared<View>(Rect(0, 0, 10, 10));
        auto a = pulse();
        a->setDidStopHandler(log.handler());
        v->layer().addAnimation(*a, "pulse");
    }
    // Twice the pulse's 0.5 s, so a stop still scheduled for the dead layer would have come by
    // now.
    advance(1);
    EXPECT_TRUE(log.stops.empty());
}

TEST_F(AnimationTest, ADidStopThatLetsTheViewGoEndsTheRemoval) {
    auto view = std::make_shared<View>(Rect(0, 0, 10, 10));
    int stops = 0;
    BasicAnimation a(kLayerKeyOpacity);
    a.setDidStopHandler([&](const Animation&, bool) {
        ++stops;
        view.reset(); // the last reference: the layer goes with it
    });
    view->layer().addAnimation(a, "one");
    // The second animation gives the removal something left to do after the first stop has
    // destroyed the layer.
    view->layer().addAnimation(a, "two");
    view->layer().removeAllAnimations();
    // The removal must end as soon as the layer is gone, without touching it again, so the second
    // animation is not told.
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(view);
}

TEST_F(AnimationTest, AGroupTakesTheLatestEndOfItsMembersUnlessGivenADuration) {
    auto member = BasicAnimation::animationWithKeyPath(kLayerKeyOpacity);
    member->setDuration(0.25);
    member->setBeginTime(1.0);
    member->setRepeatCount(2);
    StopLog memberLog, groupLog;
    member->setDidStopHandler(memberLog.handler());
    auto other = KeyframeAnimation::animationWithKeyPath(kLayerKeyZPosition);
    other->setValues({0.0, 10.0});
    other->setDuration(0.5);
    other->setSpeed(2);

    AnimationGroup group;
    group.setAnimations({member, other});
    // The first member ends at 1 + 0.25 * 2 = 1.5 and the other at 0.5 / 2 = 0.25, so the group
    // takes 1.5.
    EXPECT_DOUBLE_EQ(group.latestEndOfAnimations(), 1.5);
    EXPECT_DOUBLE_EQ(group.duration(), 1.5);
    group.setDidStopHandler(groupLog.handler());

    Layer layer;
    layer.addAnimation(group);
    member->setDuration(5); // the held group has copies of its members
    auto held = std::dynamic_pointer_cast<const AnimationGroup>(layer.animations().at(0).animation);
    ASSERT_TRUE(held);
    EXPECT_DOUBLE_EQ(held->animations()[0]->duration(), 0.25);
    // The group's derived end of 1.5 is checked from both sides, at 1.49 and 1.51.
    advance(1.49);
    EXPECT_TRUE(groupLog.stops.empty());
    advance(0.02);
    ASSERT_EQ(groupLog.stops.size(), 1u);
    EXPECT_TRUE(memberLog.stops.empty()); // members are not told

    // A duration set by hand wins over the members' 1.5, while a group with neither members nor
    // duration falls back to the default.
    group.setDuration(3);
    EXPECT_DOUBLE_EQ(group.duration(), 3);
    EXPECT_DOUBLE_EQ(AnimationGroup().duration(), Animation::kDefaultDuration);
}

TEST_F(AnimationTest, TransitionsAreHeldUnderTheirKeyAndStopOnce) {
    auto view = std::make_shared<View>(Rect(0, 0, 320, 480));
    StopLog log;
    auto moveIn = Transition::animation();
    moveIn->setType(kTransitionMoveIn);
    moveIn->setSubtype(kTransitionFromTop);
    moveIn->setDuration(0.8);
    moveIn->setTimingFunction(MediaTimingFunction::functionWithName(kMediaTimingFunctionEaseOut));
    moveIn->setDidStopHandler(log.handler());
    // Added without a key, a transition goes under the shared transition key, unlike other
    // animations, which are then listed under no key.
    view->layer().addAnimation(*moveIn);
    EXPECT_EQ(view->layer().animationKeys(), std::vector<std::string>{kTransitionKey});
    view->layer().addTransition(kTransitionPush, "slide", kTransitionFromLeft);
    // Takes the key of the push before it, yet the layer's list of transitions keeps both, in the
    // order they were added. Leaving out the subtype records an empty one.
    view->layer().addTransition(kTransitionReveal, "slide");
    const std::vector<Layer::Transition> expected{
        {"moveIn", "transition", "fromTop"}, {"push", "slide", "fromLeft"}, {"reveal", "slide", ""}};
    EXPECT_EQ(view->layer().transitions, expected);
    advance(0.79);
    EXPECT_TRUE(log.stops.empty());
    advance(0.02);
    EXPECT_EQ(log.stops,
              (std::vector<std::pair<std::string, bool>>{{"transition moveIn fromTop duration 0.8 timing easeOut", true}}));
    // At 0.81 s nothing is listed under any key, "slide" included.
    EXPECT_TRUE(view->layer().animationKeys().empty());
}

TEST_F(AnimationTest, DidStartComesAfterTheBeginTime) {
    Layer layer;
    std::vector<std::string> events;
    BasicAnimation a(kLayerKeyOpacity);
    a.setBeginTime(0.5);
    a.setDuration(0.5);
    a.setDidStartHandler([&](const Animation&) { events.push_back("start"); });
    a.setDidStopHandler([&](const Animation&, bool) { events.push_back("stop"); });
    layer.addAnimation(a, "late");
    advance(0.4);
    EXPECT_TRUE(events.empty());
    // The clock goes to 0.6 s, past the begin at 0.5 but short of the end at 1.0; the last step
    // reaches 1.1.
    advance(0.2);
    EXPECT_EQ(events, std::vector<std::string>{"start"});
    advance(0.5);
    EXPECT_EQ(events, (std::vector<std::string>{"start", "stop"}));
}

TEST(LayerGeometry, AnchorZPositionAndTheAffineTransformIn3D) {
    Layer layer;
    EXPECT_EQ(layer.anchorPoint, (Point{0.5, 0.5}));
    EXPECT_EQ(layer.zPosition, 0);
    EXPECT_TRUE(layer.transform.isIdentity());

    // Turns, scales unevenly and moves at once, so the copy is tested with more than a plain scale
    // or translation.
    const AffineTransform t = AffineTransform::rotation(M_PI / 2).scaled(2, 3).translated(5, -7);
    layer.setAffineTransform(t);
    const Transform3D& m = layer.transform;
    EXPECT_EQ(m.m11, t.a);
    EXPECT_EQ(m.m12, t.b);
    EXPECT_EQ(m.m21, t.c);
    EXPECT_EQ(m.m22, t.d);
    // The translation sits in the fourth row, not the fourth column; the z scale and the corner
    // stay at 1.
    EXPECT_EQ(m.m41, t.tx);
    EXPECT_EQ(m.m42, t.ty);
    EXPECT_EQ(m.m33, 1);
    EXPECT_EQ(m.m44, 1);
    EXPECT_TRUE(m.isAffine());
    EXPECT_EQ(layer.affineTransform(), t);

    // Rotating about z is the affine rotation; about x it leaves the plane.
    const AffineTransform r = AffineTransform::rotation(0.3);
    // The two rotations are worked out separately and may round differently, hence the tolerance
    // instead of an exact comparison.
    const AffineTransform z = Transform3D::rotation(0.3, 0, 0, 1).affine();
    EXPECT_NEAR(z.a, r.a, 1e-12);
    EXPECT_NEAR(z.b, r.b, 1e-12);
    EXPECT_NEAR(z.c, r.c, 1e-12);
    EXPECT_NEAR(z.d, r.d, 1e-12);
    // A turn about x mixes y with z, which an affine transform of the plane cannot hold.
    EXPECT_FALSE(Transform3D::rotation(0.3, 1, 0, 0).isAffine());
    // Concatenation agrees with the affine one.
    const AffineTransform a = AffineTransform::scale(2, 2), b = AffineTransform::translation(3, 4);
    // Scaling and moving do not commute: one order moves by (3, 4) and the other by (6, 8), so
    // swapped operands would be caught.
    EXPECT_EQ(Transform3D::fromAffine(a).concat(Transform3D::fromAffine(b)).affine(), a.concat(b));
    // Sixteen numbers in row order, else identity.
    std::vector<double> sixteen(16, 0);
    // Indexes 0, 5, 10 and 15 are the diagonal. Index 12 starts the fourth row, which is m41, so
    // the 9 is a move along x.
    sixteen[0] = sixteen[5] = sixteen[10] = sixteen[15] = 1;
    sixteen[12] = 9;
    EXPECT_EQ(Transform3D::fromValues(sixteen), Transform3D::translation(9, 0, 0));
    EXPECT_TRUE(Transform3D::fromValues({1, 2, 3}).isIdentity());
}

TEST(TimingFunctions, NamedCurves) {
    struct Case {
        const char* name;
        double atHalf;
    };
    // easeIn and easeOut mirror each other, so their values at half time add up to 1. An unknown
    // name keeps that name but gives 0.5 at half time, as linear does.
    const Case cases[] = {{"linear", 0.5}, {"easeIn", 0.3153}, {"easeOut", 0.6847}, {"easeInEaseOut", 0.5},
                          {"default", 0.8024}, {"nonsense", 0.5}};
    for (const auto& c : cases) {
        auto f = MediaTimingFunction::functionWithName(c.name);
        EXPECT_EQ(f.name(), c.name);
        EXPECT_NEAR(f.valueAtTime(0.5), c.atHalf, 1e-3) << c.name;
        // Whatever the curve, the ends are exact, so an animation starts and finishes on its given
        // values.
        EXPECT_DOUBLE_EQ(f.valueAtTime(0), 0);
        EXPECT_DOUBLE_EQ(f.valueAtTime(1), 1);
    }
    // Index 2 is the second of the two inner control points; 0 and 3 are the fixed ends of the
    // curve.
    EXPECT_EQ(MediaTimingFunction::functionWithName("easeOut").controlPointAtIndex(2), (Point{0.58, 1}));
    EXPECT_STREQ(fillModeName(FillMode::Both), "both");
}

TEST_F(AnimationTest, TransactionsAreCountedBegunAndCommitted) {
    Transaction::commit(); // none open: nothing happens
    // The counts belong to the class, so this holds only while no transaction of an earlier test
    // is still counted.
    EXPECT_EQ(Transaction::committedCount(), 0);
    Transaction::begin();
    Transaction::begin();
    EXPECT_EQ(Transaction::depth(), 2);
    Transaction::commit();
    Transaction::commit();
    EXPECT_EQ(Transaction::depth(), 0);
    // Nested transactions count one by one: the inner pair adds to both totals just as the outer
    // one does.
    EXPECT_EQ(Transaction::begunCount(), 2);
    EXPECT_EQ(Transaction::committedCount(), 2);
}
