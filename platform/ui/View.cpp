/*
 * Keeps a tree of views and moves geometry, layout, drawing, touches and animation records through
 * it. Parents own their subviews by shared pointer, while links to the superview, controller and
 * first responder are weak, so views must be made under a shared_ptr before they join a tree.
 * Setters change state at once and may mark a view; a mark queues one pass on the main run loop,
 * which lays out and draws the windows' trees. Painting to a picture is separate and neither reads
 * nor clears the marks. The first responder, queued pass flag, open animation blocks and committed
 * records are shared by the whole process.
 */
#include "platform/ui/View.h"

#include "platform/foundation/Error.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Runtime.h"
#include "platform/foundation/Text.h"
#include "platform/ui/Application.h"
#include "platform/ui/Image.h"
#include "platform/ui/MainThread.h"
#include "platform/ui/TreeText.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>

namespace quillan::ui {

std::string classNameOf(const void*, const std::type_info& type) { return foundation::className(type); }

namespace {
std::atomic<bool> gTreeTextsWhole{false};
} // namespace

void setTreeTextsWhole(bool whole) { gTreeTextsWhole.store(whole); }
bool treeTextsWhole() { return gTreeTextsWhole.load(); }

// The limit counts bytes of the source text, not of the output, so escapes and the closing dots
// can make the result longer than the limit.
std::string treeQuote(const std::string& text, std::size_t limit) {
    if (treeTextsWhole()) limit = std::string::npos;
    std::string out = "\"";
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut waits for the next
        // byte that starts one. With limit 1 and a two-byte first letter, both bytes are kept and
        // the dots come before the second letter.
        if (n >= limit && (static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            out += "...";
            break;
        }
        if (c == '\n') out += "\\n";
        else if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c == '\t') out += "\\t";
        else out += c;
        ++n;
    }
    return out + "\"";
}

std::string treeQuoteList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + treeQuote(items[i]);
    return out + "]";
}

// ---- Responder ----

namespace {
// Held weakly, so being first responder keeps no object alive; once the object is gone, lock()
// gives null and the slot counts as empty.
std::weak_ptr<Responder>& firstResponderSlot() {
    static std::weak_ptr<Responder> slot;
    return slot;
}
} // namespace

Responder::~Responder() = default;

// The present holder must give up the slot before it is overwritten; if it refuses, nothing
// changes and the result is false. Asking again while already first responder succeeds without any
// resigning.
bool Responder::becomeFirstResponder() {
    if (!canBecomeFirstResponder()) return false;
    auto current = firstResponderSlot().lock();
    if (current.get() == this) return true;
    if (current && !current->resignFirstResponder()) return false;
    firstResponderSlot() = weak_from_this();
    return true;
}

// True means the object does not hold the slot afterwards, so an object that was not first
// responder also gets true. The slot is cleared only by its holder, which keeps a stray call from
// taking it away from another object.
bool Responder::resignFirstResponder() {
    if (!canResignFirstResponder()) return false;
    if (firstResponderSlot().lock().get() == this) firstResponderSlot().reset();
    return true;
}

bool Responder::isFirstResponder() const { return firstResponderSlot().lock().get() == this; }
std::shared_ptr<Responder> Responder::firstResponder() { return firstResponderSlot().lock(); }

// The four touch defaults hand the same set and event up the chain, and the touch is dropped where
// nextResponder() is null. An override that does not call its base ends the journey there.
void Responder::touchesBegan(const TouchSet& t, const Event& e) {
    if (auto next = nextResponder()) next->touchesBegan(t, e);
}
void Responder::touchesMoved(const TouchSet& t, const Event& e) {
    if (auto next = nextResponder()) next->touchesMoved(t, e);
}
void Responder::touchesEnded(const TouchSet& t, const Event& e) {
    if (auto next = nextResponder()) next->touchesEnded(t, e);
}
void Responder::touchesCancelled(const TouchSet& t, const Event& e) {
    if (auto next = nextResponder()) next->touchesCancelled(t, e);
}

// ---- View: geometry and appearance ----

View::View() = default;
View::View(const Rect& frame) : frame_(frame), bounds_(0, 0, frame.size.width, frame.size.height) {}
View::~View() = default;

// The bounds take the new size but keep their origin, so a scrolled position survives. A pure move
// skips resizing, layout and redrawing.
void View::setFrame(const Rect& frame) {
    assertMainThread();
    noteAnimatedChange();
    Size old = bounds_.size;
    frame_ = frame;
    bounds_.size = frame.size;
    // The new bounds size must be stored before this, because resizeSubviews compares the old size
    // passed in with the current bounds_.
    if (old != frame.size) {
        resizeSubviews(old);
        setNeedsLayout();
        if (contentMode_ == ContentMode::Redraw) setNeedsDisplay();
    }
}

// The frame is rebuilt around the unchanged centre. With frame (10, 10, 100, 50) the centre is
// (60, 35); bounds of 200 by 50 then give frame (-40, 10, 200, 50).
void View::setBounds(const Rect& bounds) {
    assertMainThread();
    noteAnimatedChange();
    Size old = bounds_.size;
    Point c = center();
    bounds_ = bounds;
    frame_ = Rect(c.x - bounds.size.width / 2, c.y - bounds.size.height / 2, bounds.size.width, bounds.size.height);
    if (old != bounds.size) {
        resizeSubviews(old);
        setNeedsLayout();
        if (contentMode_ == ContentMode::Redraw) setNeedsDisplay();
    }
}

void View::setCenter(Point c) {
    assertMainThread();
    noteAnimatedChange();
    frame_.origin = {c.x - frame_.size.width / 2, c.y - frame_.size.height / 2};
}

// The frame is left as it was: the transform acts only when a superview paints this view, not in
// hit testing or coordinate conversion.
void View::setTransform(const AffineTransform& t) {
    assertMainThread();
    noteAnimatedChange();
    transform_ = t;
}

// Stored as given; renderInContext clamps the product with the layer's opacity to 0..1, while
// hitTest compares the raw value.
void View::setAlpha(double alpha) {
    assertMainThread();
    noteAnimatedChange();
    alpha_ = alpha;
}

void View::setHidden(bool hidden) {
    assertMainThread();
    noteAnimatedChange();
    hidden_ = hidden;
}

void View::setBackgroundColor(std::optional<Color> color) {
    assertMainThread();
    noteAnimatedChange();
    backgroundColor_ = std::move(color);
}

// Walks a copy, because setFrame is virtual and an override may change the subview list during the
// loop.
void View::resizeSubviews(Size oldSize) {
    if (!autoresizesSubviews_) return;
    auto subs = subviews_;
    for (auto& s : subs) s->applyAutoresizing(oldSize, bounds_.size);
}

namespace {
// Shares the superview's growth on one axis among the flexible parts in proportion to their
// present lengths. Growing from 100 to 200 with pos 10 and size 80: if only the size is flexible,
// it becomes 180 and pos stays 10; if all three parts are, pos becomes 20 and size 160. The
// trailing margin needs no result of its own, as it is whatever remains.
void autoresizeAxis(double& pos, double& size, double oldSuper, double newSuper, bool flexLead, bool flexSize,
                    bool flexTrail) {
    double delta = newSuper - oldSuper;
    int count = flexLead + flexSize + flexTrail;
    if (delta == 0 || count == 0) return;
    double lead = pos, trail = oldSuper - pos - size;
    double total = (flexLead ? lead : 0) + (flexSize ? size : 0) + (flexTrail ? trail : 0);
    double leadShare, sizeShare;
    // With no length to be in proportion to, as when the flexible parts are all zero, the change
    // is split evenly, which also avoids dividing by zero.
    if (total <= 0) {
        leadShare = flexLead ? delta / count : 0;
        sizeShare = flexSize ? delta / count : 0;
    } else {
        leadShare = flexLead ? delta * lead / total : 0;
        sizeShare = flexSize ? delta * size / total : 0;
    }
    pos += leadShare;
    // Shrinking stops at zero, so a frame does not get a negative size from this step.
    size = std::max(0.0, size + sizeShare);
}
} // namespace

void View::applyAutoresizing(Size oldSuper, Size newSuper) {
    unsigned m = autoresizingMask_;
    if (m == kAutoresizingNone) return;
    Rect f = frame_;
    autoresizeAxis(f.origin.x, f.size.width, oldSuper.width, newSuper.width, m & kAutoresizingFlexibleLeftMargin,
                   m & kAutoresizingFlexibleWidth, m & kAutoresizingFlexibleRightMargin);
    autoresizeAxis(f.origin.y, f.size.height, oldSuper.height, newSuper.height, m & kAutoresizingFlexibleTopMargin,
                   m & kAutoresizingFlexibleHeight, m & kAutoresizingFlexibleBottomMargin);
    // Goes through the virtual setFrame so that overrides run and the resize carries on to this
    // view's own subviews. An unchanged frame is skipped and asks for no layout.
    if (f != frame_) setFrame(f);
}

// Offers the current bounds size to sizeThatFits and keeps the frame's origin, so the view grows
// or shrinks to the right and down.
void View::sizeToFit() {
    Size s = sizeThatFits(bounds_.size);
    setFrame(Rect(frame_.origin, s));
}

// ---- Hierarchy ----

std::shared_ptr<Window> View::window() const {
    // Climbs to the topmost view, with holder keeping the raw pointer valid between steps.
    const View* v = this;
    std::shared_ptr<View> holder;
    while (true) {
        auto up = v->superview_.lock();
        if (!up) break;
        holder = up;
        v = holder.get();
    }
    // A tree belongs to a window only when its root is one; a detached tree gives null.
    if (auto w = dynamic_cast<const Window*>(v))
        return std::static_pointer_cast<Window>(std::const_pointer_cast<Responder>(w->shared_from_this()));
    return nullptr;
}

// Tells a view before its subviews that the window will change, and after them that it has. A move
// within one window returns at the top, so none of these hooks run for it.
void View::notifyWindowChange(const std::shared_ptr<Window>& oldWindow, const std::shared_ptr<Window>& newWindow) {
    if (oldWindow == newWindow) return;
    willMoveToWindow(newWindow);
    auto subs = subviews_;
    for (auto& s : subs) s->notifyWindowChange(oldWindow, newWindow);
    didMoveToWindow();
    if (auto c = viewController()) c->viewMovedToWindow(newWindow != nullptr);
}

std::shared_ptr<ViewController> View::viewController() const {
    return std::dynamic_pointer_cast<ViewController>(controller_.lock());
}

// The shared pointer to itself keeps this view alive when the parent's list held the last
// reference. The parent's hook runs while the view is still in the list.
void View::detachFromSuperview(bool notify) {
    auto parent = superview_.lock();
    if (!parent) return;
    auto self = std::static_pointer_cast<View>(shared_from_this());
    if (notify) parent->willRemoveSubview(self);
    auto& list = parent->subviews_;
    list.erase(std::remove(list.begin(), list.end(), self), list.end());
    superview_.reset();
}

// Index 0 is the back, and an index past the end means the front. Null or the view itself is
// ignored, while adding an ancestor throws, since it would close the tree into a ring of owners.
void View::insertSubview(const std::shared_ptr<View>& view, std::size_t index) {
    assertMainThread();
    if (!view || view.get() == this) return;
    if (isDescendantOfView(view.get()))
        throw foundation::Exception(foundation::kInvalidArgumentException, "Can't add a superview as a subview");
    auto self = std::static_pointer_cast<View>(shared_from_this());
    auto keep = view; // the caller's reference may be the one in the old parent's list
    // Read before detaching, because window() is found through the superview chain.
    auto oldWindow = view->window();
    auto oldParent = view->superview_.lock();
    view->willMoveToSuperview(self);
    if (oldParent) view->detachFromSuperview(true);
    // Clamped only after the detach: when the view was already a child here, the list has just
    // become one shorter. Callers that compute an index must allow for that removal.
    index = std::min(index, subviews_.size());
    subviews_.insert(subviews_.begin() + static_cast<std::ptrdiff_t>(index), view);
    view->superview_ = self;
    didAddSubview(view);
    view->didMoveToSuperview();
    view->notifyWindowChange(oldWindow, window());
    // The pass walks windows only, so a view marked while outside one can still be marked after
    // the request was used up. Joining a tree therefore asks again.
    if (view->needsLayout_ || view->needsDisplay_) requestDisplayPass();
}

void View::addSubview(const std::shared_ptr<View>& view) { insertSubview(view, subviews_.size()); }

// A sibling that is not a child here puts the view in front of the others.
void View::insertSubviewAbove(const std::shared_ptr<View>& view, const std::shared_ptr<View>& sibling) {
    assertMainThread();
    auto it = std::find(subviews_.begin(), subviews_.end(), sibling);
    if (it == subviews_.end()) return addSubview(view);
    std::size_t index = static_cast<std::size_t>(it - subviews_.begin()) + 1;
    // When the view already sits before the target, its removal shifts the target down by one. In
    // [A, B, C], placing A above C starts with index 3 and corrects it to 2, giving [B, C, A].
    if (view && view->superview_.lock().get() == this) {
        auto cur = std::find(subviews_.begin(), subviews_.end(), view);
        if (cur != subviews_.end() && static_cast<std::size_t>(cur - subviews_.begin()) < index) --index;
    }
    insertSubview(view, index);
}

void View::insertSubviewBelow(const std::shared_ptr<View>& view, const std::shared_ptr<View>& sibling) {
    assertMainThread();
    auto it = std::find(subviews_.begin(), subviews_.end(), sibling);
    if (it == subviews_.end()) return addSubview(view);
    std::size_t index = static_cast<std::size_t>(it - subviews_.begin());
    // The same correction as for placing above: in [A, B, C], A below C goes from index 2 to 1,
    // giving [B, A, C].
    if (view && view->superview_.lock().get() == this) {
        auto cur = std::find(subviews_.begin(), subviews_.end(), view);
        if (cur != subviews_.end() && static_cast<std::size_t>(cur - subviews_.begin()) < index) --index;
    }
    insertSubview(view, index);
}

// Without a superview no hooks run. Otherwise the order is: will move, the parent's will remove,
// did move, then the window hooks through the subtree.
void View::removeFromSuperview() {
    assertMainThread();
    auto parent = superview_.lock();
    if (!parent) return;
    auto self = std::static_pointer_cast<View>(shared_from_this());
    // Must be read while the view is still attached; afterwards the climb would end at this view.
    auto oldWindow = window();
    willMoveToSuperview(nullptr);
    detachFromSuperview(true);
    didMoveToSuperview();
    notifyWindowChange(oldWindow, nullptr);
}

void View::bringSubviewToFront(const std::shared_ptr<View>& view) {
    assertMainThread();
    auto it = std::find(subviews_.begin(), subviews_.end(), view);
    if (it == subviews_.end()) return;
    // The copy is needed because the argument may refer to the very list element that erase
    // removes.
    auto keep = *it;
    subviews_.erase(it);
    subviews_.push_back(keep);
}

void View::sendSubviewToBack(const std::shared_ptr<View>& view) {
    assertMainThread();
    auto it = std::find(subviews_.begin(), subviews_.end(), view);
    if (it == subviews_.end()) return;
    auto keep = *it;
    subviews_.erase(it);
    subviews_.insert(subviews_.begin(), keep);
}

// An index out of range leaves the order alone.
void View::exchangeSubviews(std::size_t a, std::size_t b) {
    if (a < subviews_.size() && b < subviews_.size()) std::swap(subviews_[a], subviews_[b]);
}

// Untagged views carry tag 0, so asking for 0 returns the first untagged view, often this one.
std::shared_ptr<View> View::viewWithTag(int tag) {
    if (tag_ == tag) return std::static_pointer_cast<View>(shared_from_this());
    for (auto& s : subviews_)
        if (auto found = s->viewWithTag(tag)) return found;
    return nullptr;
}

// A view counts as its own descendant.
bool View::isDescendantOfView(const View* view) const {
    if (!view) return false;
    const View* v = this;
    std::shared_ptr<View> holder;
    while (v) {
        if (v == view) return true;
        holder = v->superview_.lock();
        v = holder.get();
    }
    return false;
}

// A controller comes between its view and the superview, so it sees unhandled touches before the
// views further up.
std::shared_ptr<Responder> View::nextResponder() const {
    if (auto c = controller_.lock()) return c;
    return superview_.lock();
}

// ---- Layout and display ----

namespace {
// One flag for all views, so that many marks in one turn lead to a single pass.
bool& displayRequested() {
    static bool requested = false;
    return requested;
}
} // namespace

void View::requestDisplayPass() {
    if (displayRequested()) return;
    displayRequested() = true;
    foundation::RunLoop::main().perform([] { View::runDisplayPass(); });
}

void View::runDisplayPass() {
    if (!displayRequested()) return;
    // Cleared before the walk, so a view marked during layout or drawing can queue another pass.
    displayRequested() = false;
    for (auto& w : Application::sharedApplication().windows()) w->layoutAndDisplayTree();
}

void View::setNeedsLayout() {
    assertMainThread();
    needsLayout_ = true;
    requestDisplayPass();
}

void View::layoutIfNeeded() {
    assertMainThread();
    if (!needsLayout_) return;
    // Cleared before the call, so a layoutSubviews that marks its own view again is run in a later
    // pass and the mark is not lost.
    needsLayout_ = false;
    layoutSubviews();
}

void View::setNeedsDisplay() {
    assertMainThread();
    needsDisplay_ = true;
    requestDisplayPass();
}

// The rectangle is not used; the whole bounds are redrawn.
void View::setNeedsDisplayInRect(const Rect&) { setNeedsDisplay(); }

// The fresh context is current only during drawRect and is popped on an exception too, which keeps
// the context stack balanced. After a throw the previous lastDrawing_ and drawCount_ remain.
void View::displayIfNeeded() {
    if (!needsDisplay_) return;
    needsDisplay_ = false;
    GraphicsContext context;
    GraphicsContext::push(&context);
    try {
        drawRect(context, bounds_);
    } catch (...) {
        GraphicsContext::pop();
        throw;
    }
    GraphicsContext::pop();
    lastDrawing_ = context.operations();
    ++drawCount_;
}

void View::drawRect(GraphicsContext&, const Rect&) {}

// Expects the context's origin at this view's top left corner, with the frame position and
// transforms already applied by the caller. The loop below does that for subviews; the root's own
// transform is not applied.
void View::renderInContext(GraphicsContext& context) {
    auto keep = shared_from_this();
    if (hidden_) return;
    double alpha = std::clamp(alpha_ * layer_.opacity, 0.0, 1.0);
    if (alpha <= 0) return;
    const Rect local(0, 0, bounds_.size.width, bounds_.size.height);
    context.saveGState();
    // Shifts drawing to bounds coordinates: with a bounds origin of (0, 100), content at y 100
    // lands on the top edge.
    context.translateCTM(-bounds_.origin.x, -bounds_.origin.y);
    bool group = alpha < 1;
    // A translucent view is composed with its subviews as one layer and faded once, so overlapping
    // subviews do not show through one another.
    if (group) {
        context.setAlpha(alpha);
        context.beginTransparencyLayer();
    }
    const double radius = layer_.cornerRadius;
    auto addOutline = [&](const Rect& r) {
        context.beginPath();
        if (radius > 0) context.addRoundedRect(r, radius);
        else context.addRect(r);
    };
    Rect area = local.offsetBy(bounds_.origin.x, bounds_.origin.y);
    if (backgroundColor_ && backgroundColor_->alpha() > 0) {
        addOutline(area);
        context.setFillColor(*backgroundColor_);
        context.fillPath();
    }
    // This second saved state confines the clip to the content, so the border below is drawn
    // without it.
    context.saveGState();
    if (clipsToBounds_ || layer_.masksToBounds) {
        addOutline(area);
        context.clip();
    }
    GraphicsContext::push(&context);
    try {
        // Undoes whatever colours, transforms or clips drawRect leaves behind, before the subviews
        // are painted.
        context.saveGState();
        drawRect(context, bounds_);
        context.restoreGState();
        auto subs = subviews_;
        for (auto& s : subs) {
            context.saveGState();
            // The subview's centre, then its transforms (the view's, then its layer's about its
            // anchor point), then its own bounds.
            Size size = s->bounds_.size;
            Point centre = s->center();
            context.translateCTM(centre.x, centre.y);
            if (!s->transform_.isIdentity()) context.concatCTM(s->transform_);
            const Layer& l = s->layer_;
            // The anchor as an offset from the centre: anchor point (0, 0) in a view of 100 by 50
            // gives (-50, -25), so the layer turns about its top left corner.
            Point anchor{(l.anchorPoint.x - 0.5) * size.width, (l.anchorPoint.y - 0.5) * size.height};
            if (!l.transform.isIdentity()) {
                context.translateCTM(anchor.x, anchor.y);
                context.concatCTM(l.transform.affine());
                context.translateCTM(-anchor.x, -anchor.y);
            }
            // From the centre back to the top left corner, where renderInContext expects its
            // origin.
            context.translateCTM(-size.width / 2, -size.height / 2);
            s->renderInContext(context);
            context.restoreGState();
        }
    } catch (...) {
        GraphicsContext::pop();
        throw;
    }
    GraphicsContext::pop();
    context.restoreGState();
    if (layer_.borderWidth > 0 && layer_.borderColor) {
        const double w = layer_.borderWidth;
        context.beginPath();
        // A stroke is centred on its path, so the path moves in by half the width to keep the
        // border inside. A width of 2 and a radius of 8 give an inset of 1 and a radius of 7.
        Rect inner = area.insetBy(w / 2, w / 2);
        if (radius > 0) context.addRoundedRect(inner, std::max(0.0, radius - w / 2));
        else context.addRect(inner);
        context.setStrokeColor(*layer_.borderColor);
        context.setLineWidth(w);
        context.strokePath();
    }
    if (group) context.endTransparencyLayer();
    context.restoreGState();
}

// Paints the tree as it stands; pending layout is not run first.
std::shared_ptr<Image> View::renderedImage() {
    GraphicsContext context(bounds_.size);
    renderInContext(context);
    return context.makeImage();
}

void View::layoutAndDisplayTree() {
    auto keep = shared_from_this();
    // Layout goes from parent to children, since a parent's layoutSubviews may resize or add them;
    // the list is copied after it to include the new ones. Drawing runs on the way back up.
    layoutIfNeeded();
    auto subs = subviews_;
    for (auto& s : subs) s->layoutAndDisplayTree();
    displayIfNeeded();
}

// ---- Hit testing and coordinates ----

bool View::pointInside(Point p, const Event*) const { return bounds_.contains(p); }

// The point is in this view's coordinates. A subview reaching outside these bounds gets no touches
// there, because pointInside is checked before the subviews.
std::shared_ptr<View> View::hitTest(Point p, const Event* event) {
    if (hidden_ || !userInteractionEnabled_ || alpha_ < 0.01 || !pointInside(p, event)) return nullptr;
    // Backwards, because the last subview is painted on top and should be hit first.
    for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
        auto& s = *it;
        // With a subview's frame origin at (20, 30) and bounds origin at (0, 100), point (25, 40)
        // becomes (5, 110).
        Point q{p.x - s->frame_.origin.x + s->bounds_.origin.x, p.y - s->frame_.origin.y + s->bounds_.origin.y};
        if (auto hit = s->hitTest(q, event)) return hit;
    }
    return std::static_pointer_cast<View>(shared_from_this());
}

namespace {
// From a view's coordinates to its root's.
Point toRoot(Point p, const View* v) {
    // The root's own frame is not added, so the result is in the root's bounds coordinates. A null
    // view leaves the point as it is.
    std::shared_ptr<View> holder;
    while (v) {
        auto up = v->superview();
        if (!up) break;
        p = {p.x - v->bounds().origin.x + v->frame().origin.x, p.y - v->bounds().origin.y + v->frame().origin.y};
        holder = up;
        v = holder.get();
    }
    return p;
}
Point fromRoot(Point p, const View* v) {
    std::vector<const View*> chain;
    std::vector<std::shared_ptr<View>> holders;
    while (v) {
        auto up = v->superview();
        if (!up) break;
        chain.push_back(v);
        holders.push_back(up);
        v = up.get();
    }
    // The chain was gathered from the view upwards, so it is undone from the root downwards.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const View* c = *it;
        p = {p.x - c->frame().origin.x + c->bounds().origin.x, p.y - c->frame().origin.y + c->bounds().origin.y};
    }
    return p;
}
} // namespace

// Conversions pass through root coordinates, and a null view stands for the root. The result has
// meaning only when both views share a root.
Point View::convertPointToView(Point p, const View* view) const { return fromRoot(toRoot(p, this), view); }
Point View::convertPointFromView(Point p, const View* view) const { return fromRoot(toRoot(p, view), this); }
Rect View::convertRectToView(const Rect& r, const View* view) const {
    return Rect(convertPointToView(r.origin, view), r.size);
}
Rect View::convertRectFromView(const Rect& r, const View* view) const {
    return Rect(convertPointFromView(r.origin, view), r.size);
}

Rect View::visibleRect() const {
    // In the root's coordinates, cut by each ancestor in turn.
    Rect visible = convertRectToView(bounds_, nullptr);
    // A view of 100 by 100 at x 50 in a root 100 wide covers 50..150 there and is cut to 50..100,
    // which comes back as (0, 0, 50, 100).
    for (auto up = superview(); up && !visible.isNull(); up = up->superview())
        visible = visible.intersection(up->convertRectToView(up->bounds(), nullptr));
    if (visible.isNull()) return visible;
    return convertRectFromView(visible, nullptr);
}

// ---- Animations ----

namespace {
struct PendingAnimation {
    AnimationRecord record;
    View::AnimationDidStop handler;
};
// Blocks nest: the setters and the change count act on the innermost open block, and do nothing
// when none is open.
std::vector<PendingAnimation>& animationStack() {
    static std::vector<PendingAnimation> stack;
    return stack;
}
std::vector<AnimationRecord>& committed() {
    static std::vector<AnimationRecord> list;
    return list;
}
bool& animationsEnabledFlag() {
    static bool enabled = true;
    return enabled;
}
} // namespace

const char* viewAnimationTransitionName(ViewAnimationTransition transition) {
    switch (transition) {
    case ViewAnimationTransition::None: return "none";
    case ViewAnimationTransition::FlipFromLeft: return "flipFromLeft";
    case ViewAnimationTransition::FlipFromRight: return "flipFromRight";
    case ViewAnimationTransition::CurlUp: return "curlUp";
    case ViewAnimationTransition::CurlDown: return "curlDown";
    }
    return "none";
}

void View::beginAnimations(const std::string& name, void* context) {
    PendingAnimation p;
    p.record.name = name;
    p.record.context = context;
    animationStack().push_back(std::move(p));
}
void View::setAnimationDuration(double s) {
    if (!animationStack().empty()) animationStack().back().record.duration = s;
}
void View::setAnimationDelay(double s) {
    if (!animationStack().empty()) animationStack().back().record.delay = s;
}
void View::setAnimationCurve(AnimationCurve c) {
    if (!animationStack().empty()) animationStack().back().record.curve = c;
}
void View::setAnimationBeginsFromCurrentState(bool on) {
    if (!animationStack().empty()) animationStack().back().record.beginsFromCurrentState = on;
}
void View::setAnimationTransition(ViewAnimationTransition transition, const std::shared_ptr<View>& view, bool cache) {
    if (animationStack().empty()) return;
    auto& r = animationStack().back().record;
    r.transition = transition;
    // Held weakly, so the record does not keep the view alive.
    r.transitionView = view;
    r.transitionCached = cache;
}
void View::setAnimationDidStopHandler(AnimationDidStop handler) {
    if (!animationStack().empty()) animationStack().back().handler = std::move(handler);
}
// Looked at only when a block is committed, so the value at that moment decides, not the one at
// beginAnimations.
void View::setAnimationsEnabled(bool enabled) { animationsEnabledFlag() = enabled; }
bool View::areAnimationsEnabled() { return animationsEnabledFlag(); }

void View::commitAnimations() {
    if (animationStack().empty()) return;
    // Leaves the stack first, so an enclosing block becomes the innermost again.
    PendingAnimation p = std::move(animationStack().back());
    animationStack().pop_back();
    // The block lasts its delay and duration on the program clock; with animations disabled
    // it ends at once.
    double lasts = animationsEnabledFlag() ? std::max(0.0, p.record.delay) + std::max(0.0, p.record.duration) : 0;
    // A delay of 0.5 and a duration of 0.2 put stopsAt 0.7 seconds later; negative values count as
    // zero.
    p.record.committedAt = foundation::Clock::now();
    p.record.stopsAt = p.record.committedAt.addingSeconds(lasts);
    committed().push_back(p.record);
    if (p.handler) {
        auto handler = std::move(p.handler);
        std::string name = p.record.name;
        // The handler and name are copied into the timer, so they outlast the block. The finished
        // flag passed here is true in each case, also with animations disabled.
        auto timer = foundation::Timer::create(lasts, false, [handler, name](foundation::Timer&) { handler(name, true); });
        foundation::RunLoop::current().addTimer(timer, foundation::kRunLoopCommonModes);
    }
}

// The changes run synchronously inside a block of their own. Completion is a did-stop handler, so
// it comes when the duration has passed, or with no delay if animations are disabled.
void View::animateWithDuration(double duration, const std::function<void()>& changes,
                               std::function<void(bool)> completion) {
    beginAnimations("");
    setAnimationDuration(duration);
    if (changes) changes();
    if (completion) setAnimationDidStopHandler([completion](const std::string&, bool finished) { completion(finished); });
    commitAnimations();
}

const std::vector<AnimationRecord>& View::committedAnimations() { return committed(); }
void View::clearCommittedAnimations() { committed().clear(); }

void View::noteAnimatedChange() {
    // Counts setter calls, not real differences: setting the same alpha twice adds 2, and a
    // subview resized along with its parent adds one of its own.
    if (!animationStack().empty()) ++animationStack().back().record.changes;
}

// ---- Accessibility ----

namespace {
// Serves both directions, and its order is the order in which accessibilityTraitsText lists names.
constexpr std::pair<const char*, std::uint64_t> kTraitNames[] = {
    {"button", kAccessibilityTraitButton},
    {"link", kAccessibilityTraitLink},
    {"image", kAccessibilityTraitImage},
    {"selected", kAccessibilityTraitSelected},
    {"playsSound", kAccessibilityTraitPlaysSound},
    {"keyboardKey", kAccessibilityTraitKeyboardKey},
    {"staticText", kAccessibilityTraitStaticText},
    {"summaryElement", kAccessibilityTraitSummaryElement},
    {"notEnabled", kAccessibilityTraitNotEnabled},
    {"updatesFrequently", kAccessibilityTraitUpdatesFrequently},
};
} // namespace

std::optional<std::uint64_t> accessibilityTraitNamed(std::string_view name) {
    constexpr std::string_view prefix = "UIAccessibilityTrait";
    if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
    name.remove_prefix(prefix.size());
    // Handled apart, because the table has no entry for zero.
    if (name == "None") return kAccessibilityTraitNone;
    // Table names differ from the platform's only in a small first letter: "Button" matches
    // "button" by upper-casing the b and comparing "utton" as it is. The match is case sensitive,
    // so "button" after the prefix finds nothing.
    for (const auto& [trait, value] : kTraitNames)
        if (name.size() == std::string_view(trait).size() && !name.empty() &&
            std::toupper(static_cast<unsigned char>(trait[0])) == name[0] && name.substr(1) == trait + 1)
            return value;
    return std::nullopt;
}

std::string accessibilityTraitsText(std::uint64_t traits) {
    std::string out;
    for (const auto& [name, value] : kTraitNames) {
        if (!(traits & value)) continue;
        if (!out.empty()) out += '|';
        out += name;
        // Removes the named bits, so what is left has no name and is printed as a number: 5 gives
        // "button|image", 1025 gives "button|1024".
        traits &= ~value;
    }
    if (traits) out += (out.empty() ? "" : "|") + std::to_string(traits);
    return out.empty() ? "none" : out;
}

// ---- Screen tree ----

std::string View::describeProperties() const {
    // Mentions only what differs from the defaults, each detail with a leading blank, so a plain
    // view adds nothing to its line.
    std::string out;
    if (hidden_) out += " hidden";
    if (tag_ != 0) out += " tag=" + std::to_string(tag_);
    if (alpha_ != 1) {
        char buf[32];
        std::snprintf(buf, sizeof buf, " alpha=%g", alpha_);
        out += buf;
    }
    if (isAccessibilityElement()) {
        out += " accessible traits=" + accessibilityTraitsText(accessibilityTraits());
        out += " label=" + treeQuote(accessibilityLabel());
    }
    return out;
}

// Each view and controller is one line of the tree, whatever its texts carry (a page's address, an
// ad's text): their line breaks and other controls are shown escaped, so only the tree breaks lines.
void View::appendTree(std::string& out, int indent) const {
    // A controller gets a line of its own above its view, and the view moves one level in: at
    // indent 1 the controller has 2 blanks, its view 4 and the subviews 6.
    if (auto c = viewController()) {
        out.append(static_cast<std::size_t>(indent) * 2, ' ');
        out += foundation::oneLineText(c->className() + c->describeController()) + "\n";
        ++indent;
    }
    out.append(static_cast<std::size_t>(indent) * 2, ' ');
    out += foundation::oneLineText(className() + " " + toString(frame_) + describeProperties());
    out += "\n";
    // The view's own line is already written; only its subviews are left out.
    if (!listsSubviewsInTree()) return;
    for (auto& s : subviews_) s->appendTree(out, indent + 1);
}

std::string View::treeText(int indent) const {
    std::string out;
    appendTree(out, indent);
    return out;
}

} // namespace quillan::ui
