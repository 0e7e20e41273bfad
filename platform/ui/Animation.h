#pragma once
// Main thread only (layers and transactions); the value types are any thread.
// Layer animations as the platform describes them: timing (begin time, time offset, repeat
// count, autoreverse, speed, fill mode, removal on completion), basic from/to/by animations,
// keyframe animations, groups and transitions, with a handler told once when an animation
// stops. Nothing is drawn in between: a layer holds the animations added to it (a copy each) and
// tells their did-stop handlers at the end of their active time on the program clock.

#include "platform/ui/Color.h"
#include "platform/ui/Geometry.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillan::ui {

// A 4 × 4 transform, applied to row vectors as the platform does (m41, m42, m43 translate).
struct Transform3D {
    double m11 = 1, m12 = 0, m13 = 0, m14 = 0;
    double m21 = 0, m22 = 1, m23 = 0, m24 = 0;
    double m31 = 0, m32 = 0, m33 = 1, m34 = 0;
    double m41 = 0, m42 = 0, m43 = 0, m44 = 1;

    static Transform3D identity() { return {}; }
    static Transform3D translation(double tx, double ty, double tz);
    static Transform3D scale(double sx, double sy, double sz);
    // A rotation by `angle` radians about the axis (x, y, z); identity for a zero axis.
    static Transform3D rotation(double angle, double x, double y, double z);
    // The affine transform's 3-D form: a b / c d in the upper left, tx ty in the last row.
    static Transform3D fromAffine(const AffineTransform& t);
    // Sixteen numbers m11 … m44 in row order; identity unless there are exactly sixteen.
    static Transform3D fromValues(const std::vector<double>& values);

    bool isIdentity() const { return *this == Transform3D{}; }
    // Whether the transform has an exact affine form (nothing out of the x-y plane).
    bool isAffine() const;
    // The affine part (a = m11, b = m12, c = m21, d = m22, tx = m41, ty = m42).
    AffineTransform affine() const;
    // this, then t.
    Transform3D concat(const Transform3D& t) const;
    bool operator==(const Transform3D&) const = default;
};

std::string toString(const Transform3D& t);

// The curve an animation's progress follows: a cubic Bézier from (0, 0) to (1, 1) through
// two control points.
class MediaTimingFunction {
public:
    // The platform's named curves: "linear", "easeIn", "easeOut", "easeInEaseOut" and "default".
    // An unknown name gives the linear curve under that name.
    static MediaTimingFunction functionWithName(const std::string& name);
    MediaTimingFunction(double c1x, double c1y, double c2x, double c2y, std::string name = "");

    const std::string& name() const { return name_; }
    // Control point 0 is (0, 0), 1 and 2 are the given ones, 3 is (1, 1).
    Point controlPointAtIndex(int index) const;
    // The curve's value at time fraction t (0 … 1).
    double valueAtTime(double t) const;
    bool operator==(const MediaTimingFunction&) const = default;

private:
    double c1x_, c1y_, c2x_, c2y_;
    std::string name_;
};

inline constexpr const char* kMediaTimingFunctionLinear = "linear";
inline constexpr const char* kMediaTimingFunctionEaseIn = "easeIn";
inline constexpr const char* kMediaTimingFunctionEaseOut = "easeOut";
inline constexpr const char* kMediaTimingFunctionEaseInEaseOut = "easeInEaseOut";
inline constexpr const char* kMediaTimingFunctionDefault = "default";

// What an animation leaves in place outside its active time.
enum class FillMode { Removed = 0, Forwards, Backwards, Both };
// The platform's names: "removed", "forwards", "backwards", "both".
const char* fillModeName(FillMode mode);

// A value an animation moves between: a number, a point, a size, a rectangle, a 3-D transform
// or a colour; monostate for no value.
using AnimationValue = std::variant<std::monostate, double, Point, Size, Rect, Transform3D, Color>;
std::string toString(const AnimationValue& value);

// The key paths of a layer's animatable properties that screens use.
inline constexpr const char* kLayerKeyOpacity = "opacity";
inline constexpr const char* kLayerKeyPosition = "position";
inline constexpr const char* kLayerKeyBounds = "bounds";
inline constexpr const char* kLayerKeyZPosition = "zPosition";
inline constexpr const char* kLayerKeyBackgroundColor = "backgroundColor";
inline constexpr const char* kLayerKeyTransform = "transform";

class Animation {
public:
    // The default duration of an animation whose duration is 0.
    static constexpr double kDefaultDuration = 0.25;
    // A repeat count that never ends.
    static constexpr double kRepeatForever = 1e300;
    using DidStop = std::function<void(const Animation& animation, bool finished)>;
    using DidStart = std::function<void(const Animation& animation)>;

    virtual ~Animation() = default;
    // A copy of the animation (a layer holds a copy of what is added to it).
    virtual std::shared_ptr<Animation> clone() const = 0;
    // "basic", "keyframe", "group" or "transition".
    virtual std::string kind() const = 0;
    // One line for tests: kind, key path or type, and the timing that differs from the defaults.
    virtual std::string description() const;

    // Timing. Begin time counts from the moment the animation is added to a layer (or from the
    // start of its group).
    double beginTime() const { return beginTime_; }
    void setBeginTime(double t) { beginTime_ = t; }
    double timeOffset() const { return timeOffset_; }
    void setTimeOffset(double t) { timeOffset_ = t; }
    // 0 means once.
    double repeatCount() const { return repeatCount_; }
    void setRepeatCount(double n) { repeatCount_ = n; }
    // The duration set (0 when none).
    double durationSet() const { return duration_; }
    // The duration in effect: the one set, else kDefaultDuration (a group without one: see
    // AnimationGroup).
    virtual double duration() const { return duration_ > 0 ? duration_ : kDefaultDuration; }
    void setDuration(double d) { duration_ = d; }
    bool autoreverses() const { return autoreverses_; }
    void setAutoreverses(bool on) { autoreverses_ = on; }
    double speed() const { return speed_; }
    void setSpeed(double s) { speed_ = s; }
    FillMode fillMode() const { return fillMode_; }
    void setFillMode(FillMode m) { fillMode_ = m; }
    bool isRemovedOnCompletion() const { return removedOnCompletion_; }
    void setRemovedOnCompletion(bool on) { removedOnCompletion_ = on; }
    const std::optional<MediaTimingFunction>& timingFunction() const { return timingFunction_; }
    void setTimingFunction(std::optional<MediaTimingFunction> f) { timingFunction_ = std::move(f); }

    // Seconds of the animation's own time it is active: duration × repeat count, doubled when it
    // autoreverses; infinite when it repeats for ever.
    double activeDuration() const;
    // Seconds on the clock from being added (or from its group's start) to its end: begin time
    // plus the active duration at its speed; infinite when it never ends (speed 0, repeating
    // for ever).
    double endTime() const;

    // Told once when the animation stops: finished at the end of its active time, not finished
    // when it is removed or replaced before then. Kept with the copy a layer holds.
    const DidStop& didStopHandler() const { return didStop_; }
    void setDidStopHandler(DidStop handler) { didStop_ = std::move(handler); }
    // Told when the animation begins (after its begin time).
    const DidStart& didStartHandler() const { return didStart_; }
    void setDidStartHandler(DidStart handler) { didStart_ = std::move(handler); }

protected:
    std::string timingDescription() const;

private:
    double beginTime_ = 0;
    double timeOffset_ = 0;
    double repeatCount_ = 0;
    double duration_ = 0;
    bool autoreverses_ = false;
    double speed_ = 1;
    FillMode fillMode_ = FillMode::Removed;
    bool removedOnCompletion_ = true;
    std::optional<MediaTimingFunction> timingFunction_;
    DidStop didStop_;
    DidStart didStart_;
};

class PropertyAnimation : public Animation {
public:
    const std::string& keyPath() const { return keyPath_; }
    void setKeyPath(std::string path) { keyPath_ = std::move(path); }
    bool isAdditive() const { return additive_; }
    void setAdditive(bool on) { additive_ = on; }
    bool isCumulative() const { return cumulative_; }
    void setCumulative(bool on) { cumulative_ = on; }

protected:
    explicit PropertyAnimation(std::string keyPath) : keyPath_(std::move(keyPath)) {}

private:
    std::string keyPath_;
    bool additive_ = false;
    bool cumulative_ = false;
};

class BasicAnimation : public PropertyAnimation {
public:
    explicit BasicAnimation(std::string keyPath = "") : PropertyAnimation(std::move(keyPath)) {}
    static std::shared_ptr<BasicAnimation> animationWithKeyPath(std::string keyPath) {
        return std::make_shared<BasicAnimation>(std::move(keyPath));
    }
    std::shared_ptr<Animation> clone() const override { return std::make_shared<BasicAnimation>(*this); }
    std::string kind() const override { return "basic"; }
    std::string description() const override;

    const AnimationValue& fromValue() const { return from_; }
    void setFromValue(AnimationValue v) { from_ = std::move(v); }
    const AnimationValue& toValue() const { return to_; }
    void setToValue(AnimationValue v) { to_ = std::move(v); }
    const AnimationValue& byValue() const { return by_; }
    void setByValue(AnimationValue v) { by_ = std::move(v); }

private:
    AnimationValue from_, to_, by_;
};

class KeyframeAnimation : public PropertyAnimation {
public:
    explicit KeyframeAnimation(std::string keyPath = "") : PropertyAnimation(std::move(keyPath)) {}
    static std::shared_ptr<KeyframeAnimation> animationWithKeyPath(std::string keyPath) {
        return std::make_shared<KeyframeAnimation>(std::move(keyPath));
    }
    std::shared_ptr<Animation> clone() const override { return std::make_shared<KeyframeAnimation>(*this); }
    std::string kind() const override { return "keyframe"; }
    std::string description() const override;

    const std::vector<AnimationValue>& values() const { return values_; }
    void setValues(std::vector<AnimationValue> v) { values_ = std::move(v); }
    // Fractions 0 … 1 of the duration, one per value; empty for even spacing.
    const std::vector<double>& keyTimes() const { return keyTimes_; }
    void setKeyTimes(std::vector<double> t) { keyTimes_ = std::move(t); }
    // One fewer than the values: the curve between each pair.
    const std::vector<MediaTimingFunction>& timingFunctions() const { return timingFunctions_; }
    void setTimingFunctions(std::vector<MediaTimingFunction> f) { timingFunctions_ = std::move(f); }
    // "linear" (default), "discrete" or "paced".
    const std::string& calculationMode() const { return calculationMode_; }
    void setCalculationMode(std::string mode) { calculationMode_ = std::move(mode); }

private:
    std::vector<AnimationValue> values_;
    std::vector<double> keyTimes_;
    std::vector<MediaTimingFunction> timingFunctions_;
    std::string calculationMode_ = "linear";
};

class AnimationGroup : public Animation {
public:
    static std::shared_ptr<AnimationGroup> animation() { return std::make_shared<AnimationGroup>(); }
    std::shared_ptr<Animation> clone() const override;
    std::string kind() const override { return "group"; }
    std::string description() const override;

    // The member animations; their begin times count from the start of the group, and the group
    // cuts them off at its own duration. Their did-stop handlers are never told.
    const std::vector<std::shared_ptr<Animation>>& animations() const { return animations_; }
    void setAnimations(std::vector<std::shared_ptr<Animation>> animations) { animations_ = std::move(animations); }

    // The latest end of the members, each reckoned as (begin time + time offset + duration ×
    // repeat count) ÷ speed (a repeat count of 0 counting once); 0 without members.
    double latestEndOfAnimations() const;
    // The duration set, else the latest end of the members (else the default duration).
    double duration() const override;

private:
    std::vector<std::shared_ptr<Animation>> animations_;
};

// Transition types and subtypes, by the platform's names.
inline constexpr const char* kTransitionFade = "fade";
inline constexpr const char* kTransitionMoveIn = "moveIn";
inline constexpr const char* kTransitionPush = "push";
inline constexpr const char* kTransitionReveal = "reveal";
inline constexpr const char* kTransitionFromRight = "fromRight";
inline constexpr const char* kTransitionFromLeft = "fromLeft";
inline constexpr const char* kTransitionFromTop = "fromTop";
inline constexpr const char* kTransitionFromBottom = "fromBottom";
// The key a transition is held under when added without one.
inline constexpr const char* kTransitionKey = "transition";

// A transition of the whole layer's contents.
class Transition : public Animation {
public:
    static std::shared_ptr<Transition> animation() { return std::make_shared<Transition>(); }
    std::shared_ptr<Animation> clone() const override { return std::make_shared<Transition>(*this); }
    std::string kind() const override { return "transition"; }
    std::string description() const override;

    // "fade" (the default), "moveIn", "push" or "reveal".
    const std::string& type() const { return type_; }
    void setType(std::string t) { type_ = std::move(t); }
    // "fromRight", "fromLeft", "fromTop", "fromBottom" or empty.
    const std::string& subtype() const { return subtype_; }
    void setSubtype(std::string s) { subtype_ = std::move(s); }
    double startProgress() const { return startProgress_; }
    void setStartProgress(double p) { startProgress_ = p; }
    double endProgress() const { return endProgress_; }
    void setEndProgress(double p) { endProgress_ = p; }

private:
    std::string type_ = kTransitionFade;
    std::string subtype_;
    double startProgress_ = 0;
    double endProgress_ = 1;
};

// Transactions group the layer changes made between begin and commit. They change nothing here;
// they are counted so tests can see that code begins and commits them in pairs.
class Transaction {
public:
    static void begin();
    // Commits the innermost open transaction (nothing when none is open).
    static void commit();
    // Open transactions now.
    static int depth();
    static int begunCount();
    static int committedCount();
    // Tests: no transactions open or counted.
    static void reset();
};

} // namespace quillan::ui
