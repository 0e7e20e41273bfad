#pragma once
// Main thread only.
// Views: headless model objects with a frame, bounds, subviews and properties. The display
// pass runs drawRect into a recording context; a view tree is painted into a picture only when
// asked (renderInContext). Layout runs as the platform would, and a view prints itself and its
// subviews as an indented screen tree.

#include "platform/ui/Color.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/GraphicsContext.h"
#include "platform/ui/Layer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillan::ui {

class View;
class Window;
class ViewController;
class Touch;
class Event;
using TouchSet = std::vector<std::shared_ptr<Touch>>;

// Demangled class name of an object without namespaces ("FeedTableViewController").
std::string classNameOf(const void* object, const std::type_info& type);
#define QUILLAN_CLASS_NAME() ::quillan::ui::classNameOf(this, typeid(*this))

// The chain that touches and actions travel along.
class Responder : public std::enable_shared_from_this<Responder> {
public:
    virtual ~Responder();
    virtual std::shared_ptr<Responder> nextResponder() const { return nullptr; }
    virtual bool canBecomeFirstResponder() const { return false; }
    virtual bool becomeFirstResponder();
    virtual bool canResignFirstResponder() const { return true; }
    virtual bool resignFirstResponder();
    bool isFirstResponder() const;
    static std::shared_ptr<Responder> firstResponder();

    // Default: pass to the next responder.
    virtual void touchesBegan(const TouchSet& touches, const Event& event);
    virtual void touchesMoved(const TouchSet& touches, const Event& event);
    virtual void touchesEnded(const TouchSet& touches, const Event& event);
    virtual void touchesCancelled(const TouchSet& touches, const Event& event);

    std::string className() const { return QUILLAN_CLASS_NAME(); }
};

// Autoresizing mask bits.
enum AutoresizingMask : unsigned {
    kAutoresizingNone = 0,
    kAutoresizingFlexibleLeftMargin = 1 << 0,
    kAutoresizingFlexibleWidth = 1 << 1,
    kAutoresizingFlexibleRightMargin = 1 << 2,
    kAutoresizingFlexibleTopMargin = 1 << 3,
    kAutoresizingFlexibleHeight = 1 << 4,
    kAutoresizingFlexibleBottomMargin = 1 << 5,
};

enum class ContentMode {
    ScaleToFill = 0, ScaleAspectFit = 1, ScaleAspectFill = 2, Redraw, Center, Top, Bottom, Left, Right,
    TopLeft, TopRight, BottomLeft, BottomRight
};

enum class AnimationCurve { EaseInOut = 0, EaseIn, EaseOut, Linear };

// Accessibility traits, numbered as the platform numbers them.
enum AccessibilityTrait : std::uint64_t {
    kAccessibilityTraitNone = 0,
    kAccessibilityTraitButton = 1 << 0,
    kAccessibilityTraitLink = 1 << 1,
    kAccessibilityTraitImage = 1 << 2,
    kAccessibilityTraitSelected = 1 << 3,
    kAccessibilityTraitPlaysSound = 1 << 4,
    kAccessibilityTraitKeyboardKey = 1 << 5,
    kAccessibilityTraitStaticText = 1 << 6,
    kAccessibilityTraitSummaryElement = 1 << 7,
    kAccessibilityTraitNotEnabled = 1 << 8,
    kAccessibilityTraitUpdatesFrequently = 1 << 9,
};
// The trait the platform exports under a constant's name ("UIAccessibilityTraitButton"); none
// for a name it does not export.
std::optional<std::uint64_t> accessibilityTraitNamed(std::string_view name);
// "button|image" ("none" for no trait).
std::string accessibilityTraitsText(std::uint64_t traits);

// The window transitions of a view animation block, numbered as the platform numbers them.
enum class ViewAnimationTransition { None = 0, FlipFromLeft, FlipFromRight, CurlUp, CurlDown };
// "none", "flipFromLeft", "flipFromRight", "curlUp", "curlDown".
const char* viewAnimationTransitionName(ViewAnimationTransition transition);

// One committed animation, as recorded.
struct AnimationRecord {
    std::string name;
    void* context = nullptr;
    double duration = 0.2;
    double delay = 0;
    AnimationCurve curve = AnimationCurve::EaseInOut;
    bool beginsFromCurrentState = false;
    int changes = 0; // view properties set inside the animation block
    // The transition of a whole view (window transitions), the view and whether it was cached.
    ViewAnimationTransition transition = ViewAnimationTransition::None;
    std::weak_ptr<View> transitionView;
    bool transitionCached = false;
    // When it was committed and when its did-stop is due, on the program clock.
    foundation::Date committedAt;
    foundation::Date stopsAt;
};

class View : public Responder {
public:
    View();
    explicit View(const Rect& frame);
    ~View() override;

    // Geometry.
    Rect frame() const { return frame_; }
    virtual void setFrame(const Rect& frame);
    Rect bounds() const { return bounds_; }
    virtual void setBounds(const Rect& bounds);
    Point center() const { return {frame_.midX(), frame_.midY()}; }
    void setCenter(Point center);
    AffineTransform transform() const { return transform_; }
    void setTransform(const AffineTransform& t);
    Layer& layer() { return layer_; }
    const Layer& layer() const { return layer_; }

    // Appearance.
    double alpha() const { return alpha_; }
    void setAlpha(double alpha);
    bool isHidden() const { return hidden_; }
    virtual void setHidden(bool hidden);
    bool isOpaque() const { return opaque_; }
    void setOpaque(bool opaque) { opaque_ = opaque; }
    const std::optional<Color>& backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(std::optional<Color> color);
    bool clipsToBounds() const { return clipsToBounds_; }
    void setClipsToBounds(bool clips) { clipsToBounds_ = clips; }
    ContentMode contentMode() const { return contentMode_; }
    void setContentMode(ContentMode mode) { contentMode_ = mode; }
    int tag() const { return tag_; }
    void setTag(int tag) { tag_ = tag; }
    bool isUserInteractionEnabled() const { return userInteractionEnabled_; }
    void setUserInteractionEnabled(bool enabled) { userInteractionEnabled_ = enabled; }
    bool isMultipleTouchEnabled() const { return multipleTouchEnabled_; }
    void setMultipleTouchEnabled(bool enabled) { multipleTouchEnabled_ = enabled; }
    bool isExclusiveTouch() const { return exclusiveTouch_; }
    void setExclusiveTouch(bool exclusive) { exclusiveTouch_ = exclusive; }
    unsigned autoresizingMask() const { return autoresizingMask_; }
    void setAutoresizingMask(unsigned mask) { autoresizingMask_ = mask; }
    bool autoresizesSubviews() const { return autoresizesSubviews_; }
    void setAutoresizesSubviews(bool on) { autoresizesSubviews_ = on; }

    // Accessibility: whether assistive technology sees this view as one element, its traits and
    // its spoken label. Subclasses that work these out when asked override the getters.
    virtual bool isAccessibilityElement() const { return accessibilityElement_; }
    void setIsAccessibilityElement(bool on) { accessibilityElement_ = on; }
    virtual std::uint64_t accessibilityTraits() const { return accessibilityTraits_; }
    void setAccessibilityTraits(std::uint64_t traits) { accessibilityTraits_ = traits; }
    virtual std::string accessibilityLabel() const { return accessibilityLabel_; }
    void setAccessibilityLabel(std::string label) { accessibilityLabel_ = std::move(label); }

    // Hierarchy.
    std::shared_ptr<View> superview() const { return superview_.lock(); }
    // A copy, as the platform hands out: a caller may add, remove or reorder views while it
    // walks the list without the walk changing under it.
    std::vector<std::shared_ptr<View>> subviews() const { return subviews_; }
    std::shared_ptr<Window> window() const;
    void addSubview(const std::shared_ptr<View>& view);
    void insertSubview(const std::shared_ptr<View>& view, std::size_t index);
    void insertSubviewAbove(const std::shared_ptr<View>& view, const std::shared_ptr<View>& sibling);
    void insertSubviewBelow(const std::shared_ptr<View>& view, const std::shared_ptr<View>& sibling);
    void removeFromSuperview();
    void bringSubviewToFront(const std::shared_ptr<View>& view);
    void sendSubviewToBack(const std::shared_ptr<View>& view);
    void exchangeSubviews(std::size_t a, std::size_t b);
    // Depth first, this view included.
    std::shared_ptr<View> viewWithTag(int tag);
    bool isDescendantOfView(const View* view) const;
    // The controller whose view this is, if any.
    std::shared_ptr<ViewController> viewController() const;

    // Hooks.
    virtual void willMoveToSuperview(const std::shared_ptr<View>&) {}
    virtual void didMoveToSuperview() {}
    virtual void willMoveToWindow(const std::shared_ptr<Window>&) {}
    virtual void didMoveToWindow() {}
    virtual void didAddSubview(const std::shared_ptr<View>&) {}
    virtual void willRemoveSubview(const std::shared_ptr<View>&) {}

    // Layout: setNeedsLayout marks the view and asks for a display pass on the main loop;
    // layoutIfNeeded runs layoutSubviews now when marked.
    void setNeedsLayout();
    void layoutIfNeeded();
    bool needsLayout() const { return needsLayout_; }
    virtual void layoutSubviews() {}
    virtual Size sizeThatFits(Size size) const { return bounds_.size.width == 0 ? size : bounds_.size; }
    void sizeToFit();

    // Drawing: setNeedsDisplay asks for drawRect in the next display pass; displayIfNeeded
    // draws now into a fresh recording context, kept as lastDrawing().
    void setNeedsDisplay();
    void setNeedsDisplayInRect(const Rect& rect);
    bool needsDisplay() const { return needsDisplay_; }
    void displayIfNeeded();
    virtual void drawRect(GraphicsContext& context, const Rect& rect);
    int drawCount() const { return drawCount_; }
    const std::vector<std::string>& lastDrawing() const { return lastDrawing_; }
    // Draws this view and its subviews into the context, in this view's coordinates: each
    // visible view its background (rounded by its layer's corner radius), its own drawRect, its
    // subviews (clipped when it clips to its bounds or masks to its layer), then its layer's
    // border, at its alpha and its layer's opacity.
    void renderInContext(GraphicsContext& context);
    // A picture of this view tree at the size of its bounds (scale 1).
    std::shared_ptr<Image> renderedImage();
    // Lays out and draws every marked view of this tree (the display pass).
    void layoutAndDisplayTree();
    // Runs the display pass for every window when one was requested (the main loop does it).
    static void runDisplayPass();

    // Hit testing and coordinates (frames and bounds origins; transforms are not applied).
    virtual std::shared_ptr<View> hitTest(Point point, const Event* event);
    virtual bool pointInside(Point point, const Event* event) const;
    Point convertPointToView(Point point, const View* view) const;
    Point convertPointFromView(Point point, const View* view) const;
    Rect convertRectToView(const Rect& rect, const View* view) const;
    Rect convertRectFromView(const Rect& rect, const View* view) const;
    // The part of the bounds that every ancestor's bounds leave showing, in this view's
    // coordinates; the null rectangle when none does. (Whether an ancestor clips its drawing does
    // not matter: what lies outside a superview is off its screen area all the same.)
    Rect visibleRect() const;

    // Gesture-free touch entry points: a view gets touches through its window.
    std::shared_ptr<Responder> nextResponder() const override;

    // Animations: properties change at once; the block is recorded and its did-stop handler
    // runs once, when its delay and duration have passed on the program clock (on the next turn
    // of the run loop when animations are disabled).
    using AnimationDidStop = std::function<void(const std::string& name, bool finished)>;
    static void beginAnimations(const std::string& name, void* context = nullptr);
    static void setAnimationDuration(double seconds);
    static void setAnimationDelay(double seconds);
    static void setAnimationCurve(AnimationCurve curve);
    static void setAnimationBeginsFromCurrentState(bool on);
    // A transition of the whole view (curl or flip), its contents cached or redrawn meanwhile.
    static void setAnimationTransition(ViewAnimationTransition transition, const std::shared_ptr<View>& view,
                                       bool cache);
    static void setAnimationDidStopHandler(AnimationDidStop handler);
    static void setAnimationsEnabled(bool enabled);
    static bool areAnimationsEnabled();
    static void commitAnimations();
    // Block form: changes run at once, completion(true) on the next turn.
    static void animateWithDuration(double duration, const std::function<void()>& changes,
                                    std::function<void(bool finished)> completion = {});
    // Every animation committed since the last clear (tests).
    static const std::vector<AnimationRecord>& committedAnimations();
    static void clearCommittedAnimations();

    // The screen tree: this view and its subviews, indented two blanks per level, one line
    // each: class name, frame, then the details of describeProperties.
    std::string treeText(int indent = 0) const;
    virtual void appendTree(std::string& out, int indent) const;
    // Details after the frame: " key=value" pairs.
    virtual std::string describeProperties() const;

protected:
    // Called when a property inside an animation block changes (counts changes).
    static void noteAnimatedChange();
    // Subclasses with content in subviews of their own they do not want listed may hide them.
    virtual bool listsSubviewsInTree() const { return true; }

private:
    friend class ViewController;
    friend class Window;
    void resizeSubviews(Size oldSize);
    void applyAutoresizing(Size oldSuperSize, Size newSuperSize);
    void detachFromSuperview(bool notify);
    void notifyWindowChange(const std::shared_ptr<Window>& oldWindow, const std::shared_ptr<Window>& newWindow);
    static void requestDisplayPass();

    Rect frame_;
    Rect bounds_;
    AffineTransform transform_;
    Layer layer_;
    double alpha_ = 1;
    bool hidden_ = false;
    bool opaque_ = true;
    std::optional<Color> backgroundColor_;
    bool clipsToBounds_ = false;
    ContentMode contentMode_ = ContentMode::ScaleToFill;
    int tag_ = 0;
    bool userInteractionEnabled_ = true;
    bool multipleTouchEnabled_ = false;
    bool exclusiveTouch_ = false;
    unsigned autoresizingMask_ = kAutoresizingNone;
    bool autoresizesSubviews_ = true;
    bool accessibilityElement_ = false;
    std::uint64_t accessibilityTraits_ = kAccessibilityTraitNone;
    std::string accessibilityLabel_;
    bool needsLayout_ = false;
    bool needsDisplay_ = false;
    int drawCount_ = 0;
    std::vector<std::string> lastDrawing_;
    std::weak_ptr<View> superview_;
    std::vector<std::shared_ptr<View>> subviews_;
    std::weak_ptr<Responder> controller_; // the ViewController whose view this is
};

// Quote text for the screen tree: "..." with newlines and quotes escaped, cut after 60 UTF-8 bytes.
std::string treeQuote(const std::string& text, std::size_t limit = 60);
// Each item quoted so, in brackets: ["a", "b"].
std::string treeQuoteList(const std::vector<std::string>& items);

} // namespace quillan::ui
