/*
 * Lets code react to user input through actions registered on a control, and holds the display
 * state of the simpler views. Control keeps the action list and the enabled, selected and
 * highlighted flags, which Button, SegmentedControl, Switch and PageControl inherit; the label,
 * image, activity and progress views derive straight from View and have no actions. A tap or flip
 * ends in sendActionsForControlEvents(), which picks entries by event bit. The setters with a body
 * here only store a value, so a change made through them runs no action. Button passes state() to
 * its per-state lookups to find what to show.
 */
#pragma once
// Main thread only.
// Controls with target-action, and the simple controls: label, button, text field, text view,
// image view, activity indicator, progress view, segmented control, switch, page control.

#include "platform/ui/Font.h"
#include "platform/ui/Image.h"
#include "platform/ui/View.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quillan::ui {

// Each event is one bit, so a registration can cover several: touch-up-inside with value-changed
// is 64 | 4096 = 4160. OR-ing two enumerators gives a plain unsigned, which is why the methods
// take unsigned and not this type.
enum ControlEvents : unsigned {
    kControlEventTouchDown = 1 << 0,
    kControlEventTouchDownRepeat = 1 << 1,
    kControlEventTouchDragInside = 1 << 2,
    kControlEventTouchDragOutside = 1 << 3,
    kControlEventTouchUpInside = 1 << 6,
    kControlEventTouchUpOutside = 1 << 7,
    kControlEventTouchCancel = 1 << 8,
    kControlEventValueChanged = 1 << 12,
    kControlEventEditingDidBegin = 1 << 16,
    kControlEventEditingChanged = 1 << 17,
    kControlEventEditingDidEnd = 1 << 18,
    kControlEventEditingDidEndOnExit = 1 << 19,
    // Has all 32 bits set, so it overlaps every event, including bits that have no name here.
    kControlEventAllEvents = 0xFFFFFFFF,
};

// Flags that may combine: highlighted and selected together are 1 | 4 = 5. Normal is the absence
// of flags, so test for it with == 0, as a bitwise AND with it is always zero.
enum ControlState : unsigned {
    kControlStateNormal = 0,
    kControlStateHighlighted = 1 << 0,
    kControlStateDisabled = 1 << 1,
    kControlStateSelected = 1 << 2,
};

// Adds target-action and interaction state to a view. The sender is handed to each action, so an
// action need not capture its own control; capturing a shared_ptr to it would form a cycle through
// actions_ that keeps the control alive until the entry is removed.
class Control : public View {
public:
    using Action = std::function<void(const std::shared_ptr<Control>& sender)>;
    using View::View;

    // Actions are keyed by an owner (the target) so removeTarget(owner) drops them.
    void addTarget(const void* target, Action action, unsigned events);
    // The default mask has every bit set, so an owner can drop out without remembering which
    // events it registered for. An owner whose actions use it should call this before it dies,
    // because the entry does not keep it alive.
    void removeTarget(const void* target, unsigned events = kControlEventAllEvents);
    std::size_t actionCount(unsigned events = kControlEventAllEvents) const;
    // Runs the actions registered for any of the events, in the order added.
    void sendActionsForControlEvents(unsigned events);

    bool isEnabled() const { return enabled_; }
    // Changes the flag alone: the selected and highlighted flags keep their values, and no action
    // runs.
    void setEnabled(bool enabled) { enabled_ = enabled; }
    bool isSelected() const { return selected_; }
    void setSelected(bool selected) { selected_ = selected; }
    bool isHighlighted() const { return highlighted_; }
    void setHighlighted(bool highlighted) { highlighted_ = highlighted; }
    // Expresses the three flags as ControlState bits. Mind the opposite sense: the field says
    // enabled, while the bit says disabled.
    unsigned state() const;

    // Touches: down highlights; up inside sends touch-up-inside.
    void touchesBegan(const TouchSet& touches, const Event& event) override;
    // Touch::view() remains the view where the touch began, so it cannot tell a release inside
    // from one outside; only the touch's location can.
    void touchesEnded(const TouchSet& touches, const Event& event) override;
    void touchesCancelled(const TouchSet& touches, const Event& event) override;

    std::string describeProperties() const override;

private:
    // One registration. The target is an identity to compare, never an object to call: its type is
    // erased, and the work is all in the action.
    struct Entry {
        const void* target;
        Action action;
        unsigned events;
    };
    // A vector keeps the order of adding, which sending relies on. An action may add or remove
    // targets on its sender, and that can invalidate iterators into this list, so a loop that runs
    // actions must not depend on them staying valid.
    std::vector<Entry> actions_;
    bool enabled_ = true;
    bool selected_ = false;
    bool highlighted_ = false;
};

enum class TextAlignment { Left = 0, Center, Right };

// Shows text, but is a View and not a Control: its highlighted and enabled flags are its own and
// do not feed any ControlState.
class Label : public View {
public:
    Label();
    explicit Label(const Rect& frame);

    const std::string& text() const { return text_; }
    void setText(std::string text);
    // Hands out the label's own font object. Font has no setters, so several labels can share one
    // without affecting each other; to change the size, make a new font with fontWithSize() and
    // pass it to setFont().
    std::shared_ptr<Font> font() const { return font_; }
    void setFont(std::shared_ptr<Font> font);
    const Color& textColor() const { return textColor_; }
    void setTextColor(Color c) { textColor_ = std::move(c); }
    // An empty optional means that no separate highlight color was given, which is different from
    // a color that happens to equal the text color.
    std::optional<Color> highlightedTextColor() const { return highlightedTextColor_; }
    void setHighlightedTextColor(std::optional<Color> c) { highlightedTextColor_ = std::move(c); }
    std::optional<Color> shadowColor() const { return shadowColor_; }
    void setShadowColor(std::optional<Color> c) { shadowColor_ = std::move(c); }
    Size shadowOffset() const { return shadowOffset_; }
    void setShadowOffset(Size s) { shadowOffset_ = s; }
    TextAlignment textAlignment() const { return alignment_; }
    void setTextAlignment(TextAlignment a) { alignment_ = a; }
    LineBreakMode lineBreakMode() const { return lineBreakMode_; }
    void setLineBreakMode(LineBreakMode m) { lineBreakMode_ = m; }
    int numberOfLines() const { return numberOfLines_; }
    void setNumberOfLines(int n) { numberOfLines_ = n; }
    bool adjustsFontSizeToFitWidth() const { return adjustsFontSize_; }
    void setAdjustsFontSizeToFitWidth(bool on) { adjustsFontSize_ = on; }
    double minimumFontSize() const { return minimumFontSize_; }
    void setMinimumFontSize(double s) { minimumFontSize_ = s; }
    bool isHighlighted() const { return highlighted_; }
    // Leaves both colors as they are; textColor() returns the normal color even while the label is
    // highlighted.
    void setHighlighted(bool h) { highlighted_ = h; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool e) { enabled_ = e; }

    Size sizeThatFits(Size size) const override;
    void drawRect(GraphicsContext& context, const Rect& rect) override;
    std::string describeProperties() const override;

private:
    std::string text_;
    std::shared_ptr<Font> font_;
    Color textColor_ = Color::blackColor();
    std::optional<Color> highlightedTextColor_;
    std::optional<Color> shadowColor_;
    Size shadowOffset_{0, -1};
    TextAlignment alignment_ = TextAlignment::Left;
    LineBreakMode lineBreakMode_ = LineBreakMode::TailTruncation;
    // A label is limited to one line until told otherwise, so text meant to wrap needs
    // setNumberOfLines() as well as a wrapping break mode.
    int numberOfLines_ = 1;
    bool adjustsFontSize_ = false;
    double minimumFontSize_ = 0;
    bool highlighted_ = false;
    bool enabled_ = true;
};

// Holds a normal and a highlighted image side by side with a list of animation images. Setting one
// of them through the inline setters leaves the others untouched.
class ImageView : public View {
public:
    ImageView();
    explicit ImageView(const Rect& frame);
    // Sized to the image.
    explicit ImageView(std::shared_ptr<Image> image);

    std::shared_ptr<Image> image() const { return image_; }
    void setImage(std::shared_ptr<Image> image);
    std::shared_ptr<Image> highlightedImage() const { return highlightedImage_; }
    void setHighlightedImage(std::shared_ptr<Image> image) { highlightedImage_ = std::move(image); }
    bool isHighlighted() const { return highlighted_; }
    void setHighlighted(bool h) { highlighted_ = h; }
    // Returns a copy of the list, though the images in it are shared. Adding to the result does
    // not change the view; pass the edited list back to setAnimationImages().
    std::vector<std::shared_ptr<Image>> animationImages() const { return animationImages_; }
    void setAnimationImages(std::vector<std::shared_ptr<Image>> images) { animationImages_ = std::move(images); }
    // Records the request only, so isAnimating() reports the last start or stop, whether or not
    // animation images are set.
    void startAnimating() { animating_ = true; }
    void stopAnimating() { animating_ = false; }
    bool isAnimating() const { return animating_; }

    Size sizeThatFits(Size size) const override;
    void drawRect(GraphicsContext& context, const Rect& rect) override;
    std::string describeProperties() const override;

private:
    std::shared_ptr<Image> image_;
    std::shared_ptr<Image> highlightedImage_;
    std::vector<std::shared_ptr<Image>> animationImages_;
    bool highlighted_ = false;
    bool animating_ = false;
};

enum class ButtonType { Custom = 0, RoundedRect, DetailDisclosure, InfoLight, InfoDark, ContactAdd };

// A control whose title, title color and images depend on its state. The current... getters work
// the value out on each call, so nothing needs refreshing in them when a flag changes.
class Button : public Control {
public:
    explicit Button(ButtonType type = ButtonType::Custom);
    Button(ButtonType type, const Rect& frame);
    static std::shared_ptr<Button> buttonWithType(ButtonType type);

    ButtonType buttonType() const { return type_; }
    // Per-state values; a state without its own value shows the normal state's.
    void setTitle(const std::string& title, unsigned state = kControlStateNormal);
    std::string titleForState(unsigned state) const;
    void setTitleColor(const Color& color, unsigned state = kControlStateNormal);
    std::optional<Color> titleColorForState(unsigned state) const;
    void setImage(std::shared_ptr<Image> image, unsigned state = kControlStateNormal);
    std::shared_ptr<Image> imageForState(unsigned state) const;
    void setBackgroundImage(std::shared_ptr<Image> image, unsigned state = kControlStateNormal);
    std::shared_ptr<Image> backgroundImageForState(unsigned state) const;
    // The whole state value is the lookup key. A combined state such as highlighted and selected,
    // 5, is a different key from 1 or 4, so give it its own title if it needs one.
    std::string currentTitle() const { return titleForState(state()); }
    std::shared_ptr<Image> currentImage() const { return imageForState(state()); }
    std::shared_ptr<Image> currentBackgroundImage() const { return backgroundImageForState(state()); }
    // Returns the button's own label, not a copy, so changes to its font or alignment act on this
    // button.
    std::shared_ptr<Label> titleLabel() const { return titleLabel_; }
    bool showsTouchWhenHighlighted() const { return showsTouch_; }
    void setShowsTouchWhenHighlighted(bool on) { showsTouch_ = on; }
    bool adjustsImageWhenHighlighted() const { return adjustsImage_; }
    void setAdjustsImageWhenHighlighted(bool on) { adjustsImage_ = on; }
    EdgeInsets contentEdgeInsets() const { return contentInsets_; }
    void setContentEdgeInsets(EdgeInsets e) { contentInsets_ = e; }

    // Test: a full tap (touch down, touch up inside).
    void tap();

    std::string describeProperties() const override;

private:
    // Has no default value and no setter: a constructor must set it, and it then stays the same
    // for the button's life.
    ButtonType type_;
    // Keyed by the full state value, with key 0 for normal. The lookups are const, so they must
    // use find(): operator[] would insert an empty entry for a missing state and hide the fallback
    // to normal.
    std::map<unsigned, std::string> titles_;
    std::map<unsigned, Color> titleColors_;
    std::map<unsigned, std::shared_ptr<Image>> images_;
    std::map<unsigned, std::shared_ptr<Image>> backgroundImages_;
    std::shared_ptr<Label> titleLabel_;
    bool showsTouch_ = false;
    bool adjustsImage_ = true;
    EdgeInsets contentInsets_;
};

enum class ActivityIndicatorViewStyle { WhiteLarge = 0, White, Gray };

// Keeps whether it is animating apart from whether it should hide when stopped. A new indicator
// starts stopped with hiding turned on.
class ActivityIndicatorView : public View {
public:
    explicit ActivityIndicatorView(ActivityIndicatorViewStyle style = ActivityIndicatorViewStyle::White);
    explicit ActivityIndicatorView(const Rect& frame);
    ActivityIndicatorViewStyle activityIndicatorViewStyle() const { return style_; }
    void setActivityIndicatorViewStyle(ActivityIndicatorViewStyle s) { style_ = s; }
    void startAnimating();
    void stopAnimating();
    bool isAnimating() const { return animating_; }
    bool hidesWhenStopped() const { return hidesWhenStopped_; }
    void setHidesWhenStopped(bool on);
    std::string describeProperties() const override;

private:
    // Without a default value here, the constructor that takes only a frame has to choose a style
    // itself.
    ActivityIndicatorViewStyle style_;
    bool animating_ = false;
    bool hidesWhenStopped_ = true;
};

enum class ProgressViewStyle { Default = 0, Bar };

// The style is fixed at construction, as there is no setter for it; only the progress changes
// afterwards.
class ProgressView : public View {
public:
    explicit ProgressView(ProgressViewStyle style = ProgressViewStyle::Default);
    ProgressViewStyle progressViewStyle() const { return style_; }
    float progress() const { return progress_; }
    void setProgress(float p);
    std::string describeProperties() const override;

private:
    ProgressViewStyle style_;
    float progress_ = 0;
};

enum class SegmentedControlStyle { Plain = 0, Bordered, Bar };

// Keeps its segments in a list and the choice as an index into it. The inherited isSelected() is
// about the control as a whole and says nothing about which segment is chosen.
class SegmentedControl : public Control {
public:
    // Lies outside the valid indexes, which run from 0 to numberOfSegments() - 1. Check for it
    // before using selectedSegmentIndex() to look up a segment.
    static constexpr int kNoSegment = -1;
    SegmentedControl();
    // Items are titles or images, one per segment.
    explicit SegmentedControl(const std::vector<std::string>& titles);
    explicit SegmentedControl(const std::vector<std::shared_ptr<Image>>& images);

    // The cast to int matters when comparing with an index: against an unsigned size, -1 would
    // turn into a huge number and "no segment" would seem past the end.
    int numberOfSegments() const { return static_cast<int>(segments_.size()); }
    void insertSegmentWithTitle(const std::string& title, int index, bool animated = false);
    void insertSegmentWithImage(std::shared_ptr<Image> image, int index, bool animated = false);
    void removeSegmentAtIndex(int index, bool animated = false);
    void removeAllSegments();
    std::string titleForSegmentAtIndex(int index) const;
    void setTitle(const std::string& title, int index);
    std::shared_ptr<Image> imageForSegmentAtIndex(int index) const;
    void setImage(std::shared_ptr<Image> image, int index);
    bool isEnabledForSegmentAtIndex(int index) const;
    // Declaring this overload hides the one-argument setEnabled() of the base class; the using
    // line below brings it back, so the whole control can still be disabled.
    void setEnabled(bool enabled, int index);
    using Control::setEnabled;
    double widthForSegmentAtIndex(int index) const;
    void setWidth(double width, int index);
    int selectedSegmentIndex() const { return selected_; }
    // Setting the index in code does not send value-changed (as on the platform).
    void setSelectedSegmentIndex(int index);
    bool isMomentary() const { return momentary_; }
    // Stores the mode only, so a segment that is already selected stays selected when the control
    // becomes momentary.
    void setMomentary(bool m) { momentary_ = m; }
    SegmentedControlStyle segmentedControlStyle() const { return style_; }
    void setSegmentedControlStyle(SegmentedControlStyle s) { style_ = s; }
    std::optional<Color> tintColor() const { return tint_; }
    void setTintColor(std::optional<Color> c) { tint_ = std::move(c); }

    // Test: the user taps a segment (ignored when it or the control is disabled): selects it,
    // sends value-changed; a momentary control then deselects.
    void tapSegment(int index);

    std::string describeProperties() const override;

private:
    // Title and image are separate fields, and the struct itself does not stop both from being
    // set. A new segment starts enabled with width 0.
    struct Segment {
        std::string title;
        std::shared_ptr<Image> image;
        bool enabled = true;
        double width = 0;
    };
    std::vector<Segment> segments_;
    // An index, not a link to a segment. With 2 selected, removing segment 0 moves the same
    // segment to index 1, so code that inserts or removes must take this field into account.
    int selected_ = kNoSegment;
    bool momentary_ = false;
    SegmentedControlStyle style_ = SegmentedControlStyle::Plain;
    std::optional<Color> tint_;
};

// An on/off control. Its value is separate from the inherited selected flag, so test isOn() and
// not isSelected().
class Switch : public Control {
public:
    Switch();
    explicit Switch(const Rect& frame);
    bool isOn() const { return on_; }
    // Sends no value-changed, so code can set the switch from a model without triggering its own
    // action. The animated argument has no effect; the void cast only silences the
    // unused-parameter warning.
    void setOn(bool on, bool animated = false) { on_ = on; (void)animated; }
    // Test: the user flips it (value-changed).
    void toggle();
    std::string describeProperties() const override;

private:
    bool on_ = false;
};

class PageControl : public Control {
public:
    using Control::Control;
    int numberOfPages() const { return pages_; }
    // Does not touch the current page. After going from 5 pages to 3 with page 4 current, the
    // caller must also choose a page from 0 to 2.
    void setNumberOfPages(int n) { pages_ = n; }
    int currentPage() const { return current_; }
    // Stores the index as given, with no range check and no value-changed, so the caller keeps it
    // below numberOfPages().
    void setCurrentPage(int p) { current_ = p; }
    bool hidesForSinglePage() const { return hidesForSinglePage_; }
    void setHidesForSinglePage(bool on) { hidesForSinglePage_ = on; }
    // Test: the user taps to the page (value-changed).
    void tapPage(int page);
    std::string describeProperties() const override;

private:
    int pages_ = 0;
    int current_ = 0;
    bool hidesForSinglePage_ = false;
};

} // namespace quillan::ui
