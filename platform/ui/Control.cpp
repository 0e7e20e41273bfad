/*
 * Implements the touchable controls and the plain views used beside them, with their natural sizes
 * and their text for the screen tree. A touch or a simulated tap updates the control's state and
 * then goes through sendActionsForControlEvents, which calls the actions registered for that
 * event. State is stored before the event is sent, so handlers read the new value. Sending needs
 * the control to be owned by a shared_ptr already, so it can't be done from a constructor.
 */
#include "platform/ui/Control.h"

#include "platform/ui/Event.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quillan::ui {

// ---- Control ----

void Control::addTarget(const void* target, Action action, unsigned events) {
    // Entries are not merged: a target added twice for an event is called twice. The target
    // pointer serves as a key for removeTarget and is not dereferenced here.
    actions_.push_back({target, std::move(action), events});
}

// A null target matches every entry. Only the given bits are cleared: an entry for touch-down and
// touch-up-inside lives on for touch-up-inside when touch-down is removed, and is erased once no
// bits are left.
void Control::removeTarget(const void* target, unsigned events) {
    for (auto& e : actions_)
        if (!target || e.target == target) e.events &= ~events;
    actions_.erase(std::remove_if(actions_.begin(), actions_.end(), [](const Entry& e) { return e.events == 0; }),
                   actions_.end());
}

std::size_t Control::actionCount(unsigned events) const {
    return static_cast<std::size_t>(
        std::count_if(actions_.begin(), actions_.end(), [&](const Entry& e) { return (e.events & events) != 0; }));
}

void Control::sendActionsForControlEvents(unsigned events) {
    // Holding self keeps the control alive even if a handler drops the last other reference to it.
    auto self = std::static_pointer_cast<Control>(shared_from_this());
    // Handlers may add or remove targets, which would break a loop over actions_ itself. With the
    // copy, an entry removed by a handler still runs in this round, and an added one waits for the
    // next event.
    auto copy = actions_;
    for (auto& e : copy)
        if ((e.events & events) && e.action) e.action(self);
}

unsigned Control::state() const {
    unsigned s = kControlStateNormal;
    if (highlighted_) s |= kControlStateHighlighted;
    if (!enabled_) s |= kControlStateDisabled;
    if (selected_) s |= kControlStateSelected;
    return s;
}

void Control::tap() {
    if (!isEnabled()) return;
    setHighlighted(true);
    sendActionsForControlEvents(kControlEventTouchDown);
    // Cleared before the up event, so touch-down handlers see the control highlighted and touch-up
    // handlers don't.
    setHighlighted(false);
    sendActionsForControlEvents(kControlEventTouchUpInside);
}

void Control::touchesBegan(const TouchSet& touches, const Event&) {
    if (!enabled_) return;
    setHighlighted(true);
    // Only the first touch is looked at. A second quick tap sends both bits in one call, so an
    // entry registered for both runs once.
    bool repeat = !touches.empty() && touches.front()->tapCount() > 1;
    sendActionsForControlEvents(repeat ? (kControlEventTouchDown | kControlEventTouchDownRepeat) : kControlEventTouchDown);
}

void Control::touchesEnded(const TouchSet& touches, const Event&) {
    if (!enabled_) return;
    setHighlighted(false);
    // Without touches there is no point to test, and the release counts as inside.
    bool inside = true;
    if (!touches.empty()) inside = pointInside(touches.front()->locationInView(this), nullptr);
    sendActionsForControlEvents(inside ? kControlEventTouchUpInside : kControlEventTouchUpOutside);
}

// There is no enabled check here, so a control disabled during a touch still loses its highlight
// and reports the cancel.
void Control::touchesCancelled(const TouchSet&, const Event&) {
    setHighlighted(false);
    sendActionsForControlEvents(kControlEventTouchCancel);
}

std::string Control::describeProperties() const {
    std::string out = View::describeProperties();
    if (!enabled_) out += " disabled";
    if (selected_) out += " selected";
    return out;
}

// ---- Label ----

Label::Label() : Label(Rect()) {}
Label::Label(const Rect& frame) : View(frame), font_(Font::systemFontOfSize(Font::labelFontSize())) {
    setUserInteractionEnabled(false);
    setBackgroundColor(Color::whiteColor());
}

void Label::setText(std::string text) {
    text_ = std::move(text);
    setNeedsDisplay();
}

void Label::setFont(std::shared_ptr<Font> font) {
    // Null selects the default font, which keeps font_ non-null for sizeThatFits and drawRect, as
    // both dereference it.
    font_ = font ? std::move(font) : Font::systemFontOfSize(Font::labelFontSize());
    setNeedsDisplay();
}

Size Label::sizeThatFits(Size size) const {
    if (numberOfLines_ == 1) return sizeWithFont(text_, *font_);
    // Zero lines means no limit, with 1e9 as an unbounded height. Three lines of a font with line
    // height 20 allow at most 60. A width of 0 or less is unbounded too.
    double maxHeight = numberOfLines_ == 0 ? 1e9 : numberOfLines_ * font_->lineHeight();
    return sizeWithFont(text_, *font_, Size{size.width > 0 ? size.width : 1e9, maxHeight}, LineBreakMode::WordWrap);
}

void Label::drawRect(GraphicsContext& context, const Rect& rect) {
    context.setFillColor(highlighted_ && highlightedTextColor_ ? *highlightedTextColor_ : textColor_);
    context.drawText(text_, rect, *font_, lineBreakMode_);
}

std::string Label::describeProperties() const {
    std::string out = View::describeProperties() + " text=" + treeQuote(text_);
    if (numberOfLines_ != 1) out += " lines=" + std::to_string(numberOfLines_);
    return out;
}

// ---- ImageView ----

ImageView::ImageView() : ImageView(Rect()) {}
ImageView::ImageView(const Rect& frame) : View(frame) { setUserInteractionEnabled(false); }
ImageView::ImageView(std::shared_ptr<Image> image) : ImageView(Rect()) {
    // The size has to be read before the image is moved from. Only this constructor fits the frame
    // to the image; setImage leaves the frame as it is.
    if (image) setFrame(Rect(0, 0, image->size().width, image->size().height));
    image_ = std::move(image);
}

void ImageView::setImage(std::shared_ptr<Image> image) {
    image_ = std::move(image);
    setNeedsDisplay();
}

Size ImageView::sizeThatFits(Size size) const { return image_ ? image_->size() : size; }

void ImageView::drawRect(GraphicsContext& context, const Rect& rect) {
    auto img = highlighted_ && highlightedImage_ ? highlightedImage_ : image_;
    if (img) context.drawImage(*img, rect);
}

std::string ImageView::describeProperties() const {
    std::string out = View::describeProperties();
    if (image_) {
        out += " image=" + toString(image_->size());
        if (!image_->name().empty()) out += " " + treeQuote(image_->name());
    } else {
        out += " image=none";
    }
    return out;
}

// ---- Button ----

Button::Button(ButtonType type) : Button(type, Rect()) {}

Button::Button(ButtonType type, const Rect& frame) : Control(frame), type_(type) {
    // setTitle and sizeThatFits dereference this label, so it must exist from the start. Its white
    // default background is cleared below, as it would cover what the button shows behind the
    // title.
    titleLabel_ = std::make_shared<Label>(Rect(0, 0, frame.width(), frame.height()));
    titleLabel_->setFont(Font::boldSystemFontOfSize(Font::buttonFontSize()));
    titleLabel_->setBackgroundColor(Color::clear());
    // These types have a fixed size of 29 by 31; only the origin of the given frame is kept.
    if (type == ButtonType::DetailDisclosure || type == ButtonType::InfoLight || type == ButtonType::InfoDark ||
        type == ButtonType::ContactAdd)
        Control::setFrame(Rect(frame.x(), frame.y(), 29, 31));
}

std::shared_ptr<Button> Button::buttonWithType(ButtonType type) { return std::make_shared<Button>(type); }

namespace {
// Returns a copy of the entry, or an empty string or null pointer if nothing matches. With only a
// normal entry, selected+highlighted tries the exact state, then selected, then normal. A null
// image stored for a state counts as found, so it hides the normal image instead of falling back
// to it.
template <typename M>
auto lookup(const M& map, unsigned state) -> decltype(map.begin()->second) {
    auto it = map.find(state);
    if (it != map.end()) return it->second;
    // Selected+highlighted falls back to selected, then normal.
    if (state & kControlStateSelected) {
        it = map.find(kControlStateSelected);
        if (it != map.end()) return it->second;
    }
    it = map.find(kControlStateNormal);
    if (it != map.end()) return it->second;
    return {};
}
} // namespace

void Button::setTitle(const std::string& title, unsigned state) {
    titles_[state] = title;
    // The label gets currentTitle() and not the new title, which may be meant for a state the
    // button isn't in.
    titleLabel_->setText(currentTitle());
}
std::string Button::titleForState(unsigned state) const { return lookup(titles_, state); }
void Button::setTitleColor(const Color& color, unsigned state) { titleColors_[state] = color; }
std::optional<Color> Button::titleColorForState(unsigned state) const {
    auto it = titleColors_.find(state);
    if (it != titleColors_.end()) return it->second;
    it = titleColors_.find(kControlStateNormal);
    if (it != titleColors_.end()) return it->second;
    return std::nullopt;
}
void Button::setImage(std::shared_ptr<Image> image, unsigned state) { images_[state] = std::move(image); }
std::shared_ptr<Image> Button::imageForState(unsigned state) const { return lookup(images_, state); }
void Button::setBackgroundImage(std::shared_ptr<Image> image, unsigned state) {
    backgroundImages_[state] = std::move(image);
}
std::shared_ptr<Image> Button::backgroundImageForState(unsigned state) const { return lookup(backgroundImages_, state); }

Size Button::sizeThatFits(Size) const {
    Size content;
    if (auto image = currentImage()) content = image->size();
    // Image and title are measured side by side: widths add up and the larger height wins. An
    // image of 20 by 20, a title of 50 by 18 and insets of 5 on each side give 80 by 30.
    if (auto title = currentTitle(); !title.empty()) {
        Size text = sizeWithFont(title, *titleLabel_->font());
        content.width += text.width;
        content.height = std::max(content.height, text.height);
    }
    // The background image sets the size only when there is neither image nor title to measure.
    if (content.width == 0 && content.height == 0)
        if (auto background = currentBackgroundImage()) content = background->size();
    return {content.width + contentInsets_.left + contentInsets_.right,
            content.height + contentInsets_.top + contentInsets_.bottom};
}

std::string Button::describeProperties() const {
    std::string out = Control::describeProperties();
    if (type_ == ButtonType::DetailDisclosure) out += " detailDisclosure";
    auto t = currentTitle();
    if (!t.empty()) out += " title=" + treeQuote(t);
    if (auto img = currentImage()) out += " image=" + toString(img->size());
    if (auto img = currentBackgroundImage()) out += " background=" + toString(img->size());
    return out;
}

// ---- ActivityIndicatorView ----

namespace {
Rect indicatorFrame(ActivityIndicatorViewStyle style) {
    return style == ActivityIndicatorViewStyle::WhiteLarge ? Rect(0, 0, 37, 37) : Rect(0, 0, 20, 20);
}
} // namespace

ActivityIndicatorView::ActivityIndicatorView(ActivityIndicatorViewStyle style)
    : View(indicatorFrame(style)), style_(style) {
    setHidden(true);
    setUserInteractionEnabled(false);
}

ActivityIndicatorView::ActivityIndicatorView(const Rect& frame) : View(frame), style_(ActivityIndicatorViewStyle::White) {
    setHidden(true);
    setUserInteractionEnabled(false);
}

void ActivityIndicatorView::startAnimating() {
    animating_ = true;
    setHidden(false);
}

void ActivityIndicatorView::stopAnimating() {
    animating_ = false;
    if (hidesWhenStopped_) setHidden(true);
}

void ActivityIndicatorView::setHidesWhenStopped(bool on) {
    hidesWhenStopped_ = on;
    // While animating, the setting is only stored for stopAnimating to use. When stopped it
    // applies at once, so turning it off shows the still indicator.
    if (!animating_) setHidden(on);
}

std::string ActivityIndicatorView::describeProperties() const {
    return View::describeProperties() + (animating_ ? " animating" : " stopped");
}

// ---- ProgressView ----

ProgressView::ProgressView(ProgressViewStyle style) : View(Rect(0, 0, 160, 9)), style_(style) {}

void ProgressView::setProgress(float p) { progress_ = std::clamp(p, 0.0f, 1.0f); }

std::string ProgressView::describeProperties() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, " progress=%g", static_cast<double>(progress_));
    return View::describeProperties() + buf;
}

// ---- SegmentedControl ----

SegmentedControl::SegmentedControl() : Control(Rect(0, 0, 0, 44)) {}

SegmentedControl::SegmentedControl(const std::vector<std::string>& titles) : SegmentedControl() {
    for (auto& t : titles) segments_.push_back({t, nullptr, true, 0});
}

SegmentedControl::SegmentedControl(const std::vector<std::shared_ptr<Image>>& images) : SegmentedControl() {
    for (auto& i : images) segments_.push_back({"", i, true, 0});
}

void SegmentedControl::insertSegmentWithTitle(const std::string& title, int index, bool) {
    // A negative index inserts at the front and one past the end appends.
    index = std::clamp(index, 0, numberOfSegments());
    segments_.insert(segments_.begin() + index, {title, nullptr, true, 0});
}

void SegmentedControl::insertSegmentWithImage(std::shared_ptr<Image> image, int index, bool) {
    index = std::clamp(index, 0, numberOfSegments());
    segments_.insert(segments_.begin() + index, {"", std::move(image), true, 0});
}

void SegmentedControl::removeSegmentAtIndex(int index, bool) {
    if (index < 0 || index >= numberOfSegments()) return;
    segments_.erase(segments_.begin() + index);
    // The selection follows its segment: with 2 selected, removing 0 makes it 1, removing 2 clears
    // it and removing 3 leaves it alone.
    if (selected_ == index) selected_ = kNoSegment;
    else if (selected_ > index) --selected_;
}

void SegmentedControl::removeAllSegments() {
    segments_.clear();
    selected_ = kNoSegment;
}

std::string SegmentedControl::titleForSegmentAtIndex(int i) const {
    return i >= 0 && i < numberOfSegments() ? segments_[static_cast<std::size_t>(i)].title : "";
}
void SegmentedControl::setTitle(const std::string& title, int i) {
    if (i >= 0 && i < numberOfSegments()) segments_[static_cast<std::size_t>(i)].title = title;
}
std::shared_ptr<Image> SegmentedControl::imageForSegmentAtIndex(int i) const {
    return i >= 0 && i < numberOfSegments() ? segments_[static_cast<std::size_t>(i)].image : nullptr;
}
void SegmentedControl::setImage(std::shared_ptr<Image> image, int i) {
    if (i >= 0 && i < numberOfSegments()) segments_[static_cast<std::size_t>(i)].image = std::move(image);
}
// False for an index out of range, which tapSegment relies on as its bounds check.
bool SegmentedControl::isEnabledForSegmentAtIndex(int i) const {
    return i >= 0 && i < numberOfSegments() && segments_[static_cast<std::size_t>(i)].enabled;
}
void SegmentedControl::setEnabled(bool enabled, int i) {
    if (i >= 0 && i < numberOfSegments()) segments_[static_cast<std::size_t>(i)].enabled = enabled;
}
double SegmentedControl::widthForSegmentAtIndex(int i) const {
    return i >= 0 && i < numberOfSegments() ? segments_[static_cast<std::size_t>(i)].width : 0;
}
void SegmentedControl::setWidth(double w, int i) {
    if (i >= 0 && i < numberOfSegments()) segments_[static_cast<std::size_t>(i)].width = w;
}

void SegmentedControl::setSelectedSegmentIndex(int index) {
    // An index out of range clears the selection. Unlike tapSegment, this sends no event.
    selected_ = index >= 0 && index < numberOfSegments() ? index : kNoSegment;
}

void SegmentedControl::tapSegment(int index) {
    if (!isEnabled() || !isEnabledForSegmentAtIndex(index)) return;
    selected_ = index;
    sendActionsForControlEvents(kControlEventValueChanged);
    // Cleared only after the event, so handlers of a momentary control can still read which
    // segment was tapped.
    if (momentary_) selected_ = kNoSegment;
}

std::string SegmentedControl::describeProperties() const {
    std::string out = Control::describeProperties() + " segments=[";
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        auto& s = segments_[i];
        out += (i ? ", " : "");
        out += s.image ? (s.image->name().empty() ? std::string("image") : treeQuote(s.image->name())) : treeQuote(s.title);
        if (!s.enabled) out += " disabled";
    }
    out += "] selected=" + std::to_string(selected_);
    return out;
}

// ---- Switch ----

Switch::Switch() : Control(Rect(0, 0, 94, 27)) {}
// A switch is always created at 94 by 27; the size in the given frame is dropped.
Switch::Switch(const Rect& frame) : Control(Rect(frame.x(), frame.y(), 94, 27)) {}

void Switch::toggle() {
    if (!isEnabled()) return;
    on_ = !on_;
    sendActionsForControlEvents(kControlEventValueChanged);
}

std::string Switch::describeProperties() const { return Control::describeProperties() + (on_ ? " on" : " off"); }

// ---- PageControl ----

void PageControl::tapPage(int page) {
    // Pages count from 0, so 3 pages accept 0 to 2. Tapping the current page changes nothing and
    // sends no event.
    if (page < 0 || page >= pages_ || page == current_) return;
    current_ = page;
    sendActionsForControlEvents(kControlEventValueChanged);
}

std::string PageControl::describeProperties() const {
    return Control::describeProperties() + " page=" + std::to_string(current_) + "/" + std::to_string(pages_);
}

} // namespace quillan::ui
