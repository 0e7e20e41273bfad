#pragma once
// Main thread only.
// The layer behind every view: what screens set on it (corners, border, opacity, anchor point,
// z position, a 3-D transform) and the animations added to it, each held under its key until it
// ends or is removed.

#include "platform/foundation/Date.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Color.h"
#include "platform/ui/Geometry.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillan::ui {

class Layer {
public:
    Layer() = default;
    ~Layer();
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    double cornerRadius = 0;
    bool masksToBounds = false;
    double borderWidth = 0;
    std::optional<Color> borderColor;
    double opacity = 1;
    // The point of the bounds (in fractions of its size) the transform turns and scales about.
    Point anchorPoint{0.5, 0.5};
    double zPosition = 0;
    Transform3D transform;

    // The transform as an affine one (its x-y part) and back.
    AffineTransform affineTransform() const { return transform.affine(); }
    void setAffineTransform(const AffineTransform& t) { transform = Transform3D::fromAffine(t); }
    // Rotation about (0, 0, 1).
    void setTransformRotation(double angle) { transform = Transform3D::rotation(angle, 0, 0, 1); }

    // Every transition added, in order (its type, subtype and key), whether it still runs or not.
    struct Transition {
        Transition(std::string type, std::string key, std::string subtype = "")
            : type(std::move(type)), key(std::move(key)), subtype(std::move(subtype)) {}
        std::string type;
        std::string key;
        std::string subtype;
        bool operator==(const Transition&) const = default;
    };
    std::vector<Transition> transitions;
    // A transition of the type under the key (replacing one held under it), of the default
    // duration.
    void addTransition(std::string type, std::string key, std::string subtype = "");

    // Animations. Adding holds a copy under the key (a transition without a key goes under
    // "transition"); one already under that key is replaced and told it stopped unfinished. An
    // animation ends on the program clock at its end time (Animation::endTime) from now: its
    // did-stop handler is told (finished), and it leaves the layer unless it is not removed on
    // completion. Removing one that has not ended tells it it stopped unfinished.
    void addAnimation(const Animation& animation, const std::string& key = "");
    void removeAnimationForKey(const std::string& key);
    void removeAllAnimations();
    // The copy held under the key, or null.
    std::shared_ptr<const Animation> animationForKey(const std::string& key) const;
    // Keys of the animations held, in the order added (animations added without a key are not
    // listed).
    std::vector<std::string> animationKeys() const;
    struct HeldAnimation {
        std::string key;
        std::shared_ptr<const Animation> animation;
        foundation::Date addedAt;
        bool ended = false; // its active time is over (kept since not removed on completion)
    };
    // Every animation held, keyed or not, in the order added.
    std::vector<HeldAnimation> animations() const;

private:
    struct Entry;
    void stopEntry(const std::shared_ptr<Entry>& entry, bool finished);
    void detach(const std::shared_ptr<Entry>& entry);
    std::vector<std::shared_ptr<Entry>> entries_;
    // Expires with the layer: a did-stop handler may take the layer's view away.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace quillan::ui
