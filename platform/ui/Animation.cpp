/*
 * Computes the matrices, easing curves and durations that describe animations, and renders them as
 * short text; nothing here plays one. MediaTimingFunction maps an elapsed fraction to progress,
 * while the animation classes combine duration, repeats and speed into end times, and a group
 * takes its length from its members when none is set. Each description method adds its own fields
 * to the common timing text. Transaction keeps process-wide counts of nested begin and commit
 * calls.
 */
#include "platform/ui/Animation.h"
#include "platform/ui/Geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace quillan::ui {

// ---- Transform3D ----

Transform3D Transform3D::translation(double tx, double ty, double tz) {
    Transform3D t;
    // The offsets sit in the fourth row, so points are treated as row vectors multiplied from the
    // left. concat relies on the same layout.
    t.m41 = tx, t.m42 = ty, t.m43 = tz;
    return t;
}

Transform3D Transform3D::scale(double sx, double sy, double sz) {
    Transform3D t;
    t.m11 = sx, t.m22 = sy, t.m33 = sz;
    return t;
}

Transform3D Transform3D::rotation(double angle, double x, double y, double z) {
    double length = std::sqrt(x * x + y * y + z * z);
    // An axis of zero length has no direction to turn about and cannot be normalized, so the
    // default transform is returned.
    if (length == 0) return {};
    // The formulas below give a pure rotation only for an axis of length 1. A quarter turn about
    // (0, 0, 2) becomes one about (0, 0, 1), with m11 = 0, m12 = 1, m21 = -1 and m22 = 0, up to
    // rounding.
    x /= length, y /= length, z /= length;
    double c = std::cos(angle), s = std::sin(angle), k = 1 - c;
    // The rotation about (0, 0, 1) must come out as the affine rotation (cos, sin, -sin, cos).
    Transform3D t;
    t.m11 = x * x * k + c, t.m12 = x * y * k + z * s, t.m13 = x * z * k - y * s;
    t.m21 = y * x * k - z * s, t.m22 = y * y * k + c, t.m23 = y * z * k + x * s;
    t.m31 = z * x * k + y * s, t.m32 = z * y * k - x * s, t.m33 = z * z * k + c;
    return t;
}

Transform3D Transform3D::fromAffine(const AffineTransform& a) {
    Transform3D t;
    t.m11 = a.a, t.m12 = a.b, t.m21 = a.c, t.m22 = a.d, t.m41 = a.tx, t.m42 = a.ty;
    return t;
}

Transform3D Transform3D::fromValues(const std::vector<double>& v) {
    // Values are taken row by row; a list of any other length gives the default transform instead
    // of a partly filled one.
    if (v.size() != 16) return {};
    return {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13], v[14], v[15]};
}

// The comparisons are exact, so a trace of rounding in these entries makes the answer false. Depth
// counts too: a scale of (2, 2, 2) is not affine, because m33 is 2.
bool Transform3D::isAffine() const {
    return m13 == 0 && m14 == 0 && m23 == 0 && m24 == 0 && m31 == 0 && m32 == 0 && m33 == 1 && m34 == 0 &&
           m43 == 0 && m44 == 1;
}

// Drops the other ten entries, so the result stands for the whole transform only when isAffine()
// is true.
AffineTransform Transform3D::affine() const { return {m11, m12, m21, m22, m41, m42}; }

// Computes this times b, which applies this first and b second. Moving by 10 in x and then scaling
// by 2 gives m41 = 10 * 2 = 20; in the opposite order m41 stays 10.
Transform3D Transform3D::concat(const Transform3D& b) const {
    const double a[4][4] = {{m11, m12, m13, m14}, {m21, m22, m23, m24}, {m31, m32, m33, m34}, {m41, m42, m43, m44}};
    const double c[4][4] = {{b.m11, b.m12, b.m13, b.m14},
                            {b.m21, b.m22, b.m23, b.m24},
                            {b.m31, b.m32, b.m33, b.m34},
                            {b.m41, b.m42, b.m43, b.m44}};
    double r[4][4] = {};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k) r[i][j] += a[i][k] * c[k][j];
    return {r[0][0], r[0][1], r[0][2], r[0][3], r[1][0], r[1][1], r[1][2], r[1][3],
            r[2][0], r[2][1], r[2][2], r[2][3], r[3][0], r[3][1], r[3][2], r[3][3]};
}

// Picks the shortest form that loses no entries: the word, then six affine numbers, then all
// sixteen row by row.
std::string toString(const Transform3D& t) {
    if (t.isIdentity()) return "identity";
    if (t.isAffine()) {
        auto a = t.affine();
        return "[" + shortNumber(a.a) + " " + shortNumber(a.b) + " " + shortNumber(a.c) + " " + shortNumber(a.d) + " " +
               shortNumber(a.tx) + " " + shortNumber(a.ty) + "]";
    }
    const double m[16] = {t.m11, t.m12, t.m13, t.m14, t.m21, t.m22, t.m23, t.m24,
                          t.m31, t.m32, t.m33, t.m34, t.m41, t.m42, t.m43, t.m44};
    std::string out = "[";
    for (int i = 0; i < 16; ++i) out += (i ? " " : "") + shortNumber(m[i]);
    return out + "]";
}

// ---- MediaTimingFunction ----

MediaTimingFunction MediaTimingFunction::functionWithName(const std::string& name) {
    if (name == kMediaTimingFunctionEaseIn) return {0.42, 0, 1, 1, name};
    if (name == kMediaTimingFunctionEaseOut) return {0, 0, 0.58, 1, name};
    if (name == kMediaTimingFunctionEaseInEaseOut) return {0.42, 0, 0.58, 1, name};
    if (name == kMediaTimingFunctionDefault) return {0.25, 0.1, 0.25, 1, name};
    // An unknown name keeps its text but gets a straight line: with control points (0, 0) and (1,
    // 1) the x and y curves are equal, so progress equals time.
    return {0, 0, 1, 1, name};
}

MediaTimingFunction::MediaTimingFunction(double c1x, double c1y, double c2x, double c2y, std::string name)
    : c1x_(c1x), c1y_(c1y), c2x_(c2x), c2y_(c2y), name_(std::move(name)) {}

Point MediaTimingFunction::controlPointAtIndex(int index) const {
    switch (index) {
    case 0: return {0, 0};
    case 1: return {c1x_, c1y_};
    case 2: return {c2x_, c2y_};
    // Index 3 is the curve's fixed end; other indexes outside 0 to 2 get the same point.
    default: return {1, 1};
    }
}

// Time is the curve's x and progress its y, so x is first solved for the parameter s and y is then
// read there. For ease-in-ease-out at t = 0.5, x(0.5) = 0.375 * 0.42 + 0.375 * 0.58 + 0.125 = 0.5,
// so s is 0.5 and y is 0.5 as well.
double MediaTimingFunction::valueAtTime(double t) const {
    if (t <= 0) return 0;
    if (t >= 1) return 1;
    auto bezier = [](double p1, double p2, double s) {
        double r = 1 - s;
        return 3 * r * r * s * p1 + 3 * r * s * s * p2 + s * s * s;
    };
    // x(s) rises monotonically for control points within 0 … 1: find s with x(s) = t by halving.
    double lo = 0, hi = 1, s = t;
    // A fixed count ends the search even when rounding keeps x(s) from ever equalling t; each pass
    // halves the interval.
    for (int i = 0; i < 60; ++i) {
        s = (lo + hi) / 2;
        if (bezier(c1x_, c2x_, s) < t) lo = s;
        else hi = s;
    }
    return bezier(c1y_, c2y_, s);
}

const char* fillModeName(FillMode mode) {
    switch (mode) {
    case FillMode::Removed: return "removed";
    case FillMode::Forwards: return "forwards";
    case FillMode::Backwards: return "backwards";
    case FillMode::Both: return "both";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "removed";
}

std::string toString(const AnimationValue& value) {
    struct Visitor {
        std::string operator()(std::monostate) const { return "none"; }
        std::string operator()(double d) const { return shortNumber(d); }
        std::string operator()(Point p) const { return ui::toString(p); }
        std::string operator()(Size s) const { return ui::toString(s); }
        std::string operator()(const Rect& r) const { return ui::toString(r); }
        std::string operator()(const Transform3D& t) const { return ui::toString(t); }
        std::string operator()(const Color& c) const {
            std::string out = "(";
            for (std::size_t i = 0; i < c.components().size(); ++i)
                out += (i ? " " : "") + shortNumber(c.components()[i]);
            return out + ")";
        }
    };
    return std::visit(Visitor{}, value);
}

// ---- Animation ----

double Animation::activeDuration() const {
    if (repeatCount_ >= kRepeatForever) return std::numeric_limits<double>::infinity();
    double repeats = repeatCount_ > 0 ? repeatCount_ : 1;
    return duration() * repeats * (autoreverses_ ? 2 : 1);
}

// Speed shortens the active time but not the begin time: begin 1, active duration 12 and speed 2
// end at 7. The speed's sign is ignored, a negative begin counts as 0, and speed 0 never ends.
double Animation::endTime() const {
    if (speed_ == 0) return std::numeric_limits<double>::infinity();
    return std::max(0.0, beginTime_) + activeDuration() / std::fabs(speed_);
}

// Everything but the duration appears only when it differs from the value tested here, which keeps
// descriptions short. The text starts with a space because callers append it to a name.
std::string Animation::timingDescription() const {
    std::string out = " duration " + shortNumber(duration());
    if (beginTime_ != 0) out += " begin " + shortNumber(beginTime_);
    if (timeOffset_ != 0) out += " offset " + shortNumber(timeOffset_);
    if (repeatCount_ != 0)
        out += repeatCount_ >= kRepeatForever ? " repeat forever" : " repeat " + shortNumber(repeatCount_);
    if (autoreverses_) out += " autoreverses";
    if (speed_ != 1) out += " speed " + shortNumber(speed_);
    if (fillMode_ != FillMode::Removed) out += std::string(" fill ") + fillModeName(fillMode_);
    if (!removedOnCompletion_) out += " kept";
    if (timingFunction_) out += " timing " + timingFunction_->name();
    return out;
}

std::string Animation::description() const { return kind() + timingDescription(); }

std::string BasicAnimation::description() const {
    std::string out = "basic " + keyPath();
    // The monostate alternative marks an end that was never set, so a value of 0 is still printed.
    if (!std::holds_alternative<std::monostate>(from_)) out += " from " + toString(from_);
    if (!std::holds_alternative<std::monostate>(to_)) out += " to " + toString(to_);
    if (!std::holds_alternative<std::monostate>(by_)) out += " by " + toString(by_);
    return out + timingDescription();
}

std::string KeyframeAnimation::description() const {
    std::string out = "keyframe " + keyPath() + " values [";
    for (std::size_t i = 0; i < values_.size(); ++i) out += (i ? ", " : "") + toString(values_[i]);
    out += "]";
    if (!keyTimes_.empty()) {
        out += " times [";
        for (std::size_t i = 0; i < keyTimes_.size(); ++i) out += (i ? ", " : "") + shortNumber(keyTimes_[i]);
        out += "]";
    }
    if (!timingFunctions_.empty()) {
        out += " functions [";
        for (std::size_t i = 0; i < timingFunctions_.size(); ++i) out += (i ? ", " : "") + timingFunctions_[i].name();
        out += "]";
    }
    return out + timingDescription();
}

std::shared_ptr<Animation> AnimationGroup::clone() const {
    auto copy = std::make_shared<AnimationGroup>(*this);
    // The copy constructor copies only the pointers, so without this loop both groups would share
    // their members and a change through one would show in the other. Empty entries stay empty.
    for (auto& member : copy->animations_)
        if (member) member = member->clone();
    return copy;
}

double AnimationGroup::latestEndOfAnimations() const {
    double latest = 0;
    for (const auto& a : animations_) {
        // A stopped member is passed over, which also keeps the division below from dividing by
        // zero.
        if (!a || a->speed() == 0) continue;
        double repeats = a->repeatCount() > 0 ? a->repeatCount() : 1;
        // Here the begin time and the offset are divided by the speed as well: begin 1, offset 0,
        // duration 2, 3 repeats and speed 2 give (1 + 0 + 6) / 2 = 3.5.
        latest = std::max(latest, (a->beginTime() + a->timeOffset() + a->duration() * repeats) / a->speed());
    }
    return latest;
}

// A positive set duration wins over the members. An empty group, or one whose latest end is 0,
// falls back to kDefaultDuration.
double AnimationGroup::duration() const {
    if (durationSet() > 0) return durationSet();
    double latest = latestEndOfAnimations();
    return latest > 0 ? latest : kDefaultDuration;
}

std::string AnimationGroup::description() const {
    std::string out = "group" + timingDescription() + " {";
    for (std::size_t i = 0; i < animations_.size(); ++i)
        out += (i ? "; " : "") + (animations_[i] ? animations_[i]->description() : std::string("none"));
    return out + "}";
}

std::string Transition::description() const {
    std::string out = "transition " + type_;
    if (!subtype_.empty()) out += " " + subtype_;
    return out + timingDescription();
}

// ---- Transaction ----

namespace {
// Begun equals depth plus committed at all times, since begin and commit each change two of the
// counts together.
struct TransactionCounts {
    int depth = 0;
    int begun = 0;
    int committed = 0;
};
TransactionCounts& transactionCounts() {
    static TransactionCounts counts;
    return counts;
}
} // namespace

void Transaction::begin() {
    ++transactionCounts().depth;
    ++transactionCounts().begun;
}

void Transaction::commit() {
    auto& c = transactionCounts();
    // A commit without an open begin is ignored, so depth never falls below zero and the commit is
    // not counted.
    if (c.depth == 0) return;
    --c.depth;
    ++c.committed;
}

int Transaction::depth() { return transactionCounts().depth; }
int Transaction::begunCount() { return transactionCounts().begun; }
int Transaction::committedCount() { return transactionCounts().committed; }
void Transaction::reset() { transactionCounts() = {}; }

} // namespace quillan::ui
