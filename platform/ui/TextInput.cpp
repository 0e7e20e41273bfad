/*
 * Runs the editing sessions of a text field, a text view and a search bar. Gaining focus passes
 * through the delegate's veto, the base class, the keyboard notifications and the did-begin
 * report, in that order. Typing starts a session on demand and appends at the end of the text, so
 * no cursor is tracked. Whether the keyboard is up is not stored either: it is read from the
 * shared Responder::firstResponder().
 */
#include "platform/ui/TextInput.h"

#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/GraphicsContext.h"

#include <algorithm>

namespace quillan::ui {

namespace {
// Posts will and did back to back with the same bounds. In landscape the screen's height serves as
// the width: for a 320 by 480 screen the keyboard is 320 by 216 in portrait and 480 by 162 in
// landscape.
void postKeyboard(bool show) {
    auto& center = foundation::NotificationCenter::defaultCenter();
    Rect screen = Screen::mainScreen().bounds();
    bool landscape = isLandscape(Application::sharedApplication().statusBarOrientation());
    double width = landscape ? screen.height() : screen.width();
    double height = landscape ? 162 : kKeyboardHeight;
    foundation::Dictionary info{{kKeyboardBoundsUserInfoKey, toString(Rect(0, 0, width, height))}};
    center.post(show ? kKeyboardWillShowNotification : kKeyboardWillHideNotification, nullptr, info);
    center.post(show ? kKeyboardDidShowNotification : kKeyboardDidHideNotification, nullptr, info);
}

// One asterisk per UTF-16 unit, not per byte: "é" gives one, an emoji stored as a surrogate pair
// gives two.
std::string secured(const std::string& text) { return std::string(utf16Length(text), '*'); }
} // namespace

// ---- TextField ----

TextField::TextField() : TextField(Rect()) {}
TextField::TextField(const Rect& frame) : Control(frame), font_(Font::systemFontOfSize(12)) {}

bool TextField::becomeFirstResponder() {
    if (isFirstResponder()) return true;
    // Keeps the field alive to the end of the call, since a delegate or action may drop its last
    // other owner. The field must already be owned by a shared_ptr.
    auto keep = shared_from_this();
    if (auto d = delegate(); d && !d->textFieldShouldBeginEditing(*this)) return false;
    // Read before the base call: afterwards this field is itself the first responder, so the test
    // would be true and the show notification would not go out.
    bool keyboardUp = static_cast<bool>(Responder::firstResponder());
    if (!Control::becomeFirstResponder()) return false;
    // Runs after the last possible refusal, so a failed start keeps the old text, and before the
    // did-begin reports, which find the field already cleared.
    if (clearsOnBegin_) text_.clear();
    if (!keyboardUp) postKeyboard(true);
    sendActionsForControlEvents(kControlEventEditingDidBegin);
    if (auto d = delegate()) d->textFieldDidBeginEditing(*this);
    return true;
}

bool TextField::resignFirstResponder() {
    if (!isFirstResponder()) return true;
    auto keep = shared_from_this();
    if (auto d = delegate(); d && !d->textFieldShouldEndEditing(*this)) return false;
    Control::resignFirstResponder();
    postKeyboard(false);
    sendActionsForControlEvents(kControlEventEditingDidEnd);
    if (auto d = delegate()) d->textFieldDidEndEditing(*this);
    return true;
}

void TextField::typeText(const std::string& text) {
    auto keep = shared_from_this();
    if (!isFirstResponder() && !becomeFirstResponder()) return;
    // An insertion at the end: location is the current length, length is 0. If this call also
    // started the session and the field clears on begin, "abc" is already gone, so typing "x" asks
    // about location 0 and leaves "x".
    if (auto d = delegate(); d && !d->textFieldShouldChangeCharactersInRange(*this, utf16Length(text_), 0, text)) return;
    text_ += text;
    sendActionsForControlEvents(kControlEventEditingChanged);
}

// The delegate's answer only goes back to the caller (true without a delegate); the event is sent
// for either answer, and the text is not touched here.
bool TextField::pressReturn() {
    auto keep = shared_from_this();
    bool answer = true;
    if (auto d = delegate()) answer = d->textFieldShouldReturn(*this);
    sendActionsForControlEvents(kControlEventEditingDidEndOnExit);
    return answer;
}

void TextField::pressClear() {
    if (auto d = delegate(); d && !d->textFieldShouldClear(*this)) return;
    text_.clear();
    sendActionsForControlEvents(kControlEventEditingChanged);
}

void TextField::touchesEnded(const TouchSet& touches, const Event& event) {
    Control::touchesEnded(touches, event);
    // Enabled is tested after the base handling, so an action that disables the field during the
    // touch also keeps it from taking focus.
    if (isEnabled()) becomeFirstResponder();
}

std::string TextField::describeProperties() const {
    std::string out = Control::describeProperties();
    // Secure text is masked before it is quoted, so the description shows its length in UTF-16
    // units but not its characters.
    out += " text=" + treeQuote(traits_.secureTextEntry ? secured(text_) : text_);
    if (!placeholder_.empty()) out += " placeholder=" + treeQuote(placeholder_);
    if (traits_.secureTextEntry) out += " secure";
    if (isFirstResponder()) out += " editing";
    return out;
}

// ---- TextView ----

TextView::TextView() : TextView(Rect()) {}
TextView::TextView(const Rect& frame) : ScrollView(frame), font_(Font::systemFontOfSize(12)) {}

// One object serves both roles, so the scroll view gets its own weak pointer to it. An expired or
// empty argument locks to null and clears both.
void TextView::setDelegate(std::weak_ptr<TextViewDelegate> d) {
    textDelegate_ = d;
    ScrollView::setDelegate(std::weak_ptr<ScrollViewDelegate>(d.lock()));
}

bool TextView::becomeFirstResponder() {
    if (isFirstResponder()) return true;
    auto keep = shared_from_this();
    if (auto d = textDelegate(); d && !d->textViewShouldBeginEditing(*this)) return false;
    bool keyboardUp = static_cast<bool>(Responder::firstResponder());
    if (!ScrollView::becomeFirstResponder()) return false;
    if (!keyboardUp) postKeyboard(true);
    if (auto d = textDelegate()) d->textViewDidBeginEditing(*this);
    return true;
}

bool TextView::resignFirstResponder() {
    if (!isFirstResponder()) return true;
    auto keep = shared_from_this();
    if (auto d = textDelegate(); d && !d->textViewShouldEndEditing(*this)) return false;
    ScrollView::resignFirstResponder();
    postKeyboard(false);
    if (auto d = textDelegate()) d->textViewDidEndEditing(*this);
    return true;
}

void TextView::typeText(const std::string& text) {
    auto keep = shared_from_this();
    if (!isFirstResponder() && !becomeFirstResponder()) return;
    if (auto d = textDelegate(); d && !d->textViewShouldChangeTextInRange(*this, utf16Length(text_), 0, text)) return;
    text_ += text;
    if (auto d = textDelegate()) d->textViewDidChange(*this);
}

void TextView::deleteBackward() {
    auto keep = shared_from_this();
    if (!isFirstResponder() && !becomeFirstResponder()) return;
    // Needed before the search below, where size() - 1 would wrap around on an empty string.
    // Editing has already begun by now, even if there is nothing to delete.
    if (text_.empty()) return;
    // The last character: its lead byte is the last one that is not a UTF-8 continuation byte.
    std::size_t start = text_.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text_[start]) & 0xC0) == 0x80) --start;
    // For "a€" (bytes 61 E2 82 AC) the search stops at start 1 and units is 1, so the delegate is
    // asked about location 1, length 1, and the erase leaves "a". A four-byte character counts as
    // 2 units.
    const std::size_t units = utf16Length(text_.substr(start));
    if (auto d = textDelegate();
        d && !d->textViewShouldChangeTextInRange(*this, utf16Length(text_) - units, units, ""))
        return;
    text_.erase(start);
    if (auto d = textDelegate()) d->textViewDidChange(*this);
}

std::string TextView::describeProperties() const {
    std::string out = ScrollView::describeProperties() + " text=" + treeQuote(text_);
    if (!editable_) out += " readonly";
    return out;
}

// ---- SearchBar ----

SearchBar::SearchBar() : SearchBar(Rect(0, 0, 320, 44)) {}
SearchBar::SearchBar(const Rect& frame) : View(frame) {}

bool SearchBar::becomeFirstResponder() {
    if (isFirstResponder()) return true;
    auto keep = shared_from_this();
    if (auto d = delegate(); d && !d->searchBarShouldBeginEditing(*this)) return false;
    bool keyboardUp = static_cast<bool>(Responder::firstResponder());
    if (!View::becomeFirstResponder()) return false;
    if (!keyboardUp) postKeyboard(true);
    if (auto d = delegate()) d->searchBarTextDidBeginEditing(*this);
    return true;
}

// Unlike the other two views, asks no permission: the delegate only hears that editing ended.
bool SearchBar::resignFirstResponder() {
    if (!isFirstResponder()) return true;
    auto keep = shared_from_this();
    View::resignFirstResponder();
    postKeyboard(false);
    if (auto d = delegate()) d->searchBarTextDidEndEditing(*this);
    return true;
}

void SearchBar::typeText(const std::string& text) {
    auto keep = shared_from_this();
    if (!isFirstResponder() && !becomeFirstResponder()) return;
    text_ += text;
    if (auto d = delegate()) d->searchBarTextDidChange(*this, text_);
}

void SearchBar::pressClear() {
    auto keep = shared_from_this();
    // An already empty bar reports no change.
    if (text_.empty()) return;
    text_.clear();
    if (auto d = delegate()) d->searchBarTextDidChange(*this, text_);
}

void SearchBar::drawRect(GraphicsContext& context, const Rect&) {
    const Rect b = bounds();
    // An explicit tint wins over the style; without one, each style but Default gives black.
    Color bar = tint_ ? *tint_
                      : (style_ == BarStyle::Default ? Color::rgb(0.69f, 0.74f, 0.79f) : Color::blackColor());
    context.setFillColor(bar);
    context.fillRect(b);
    // The field: 8 points in from the sides (and from the cancel button), 30 high, centred.
    const double right = showsCancel_ ? 68 : 8;
    // A 44-point bar gets the full 30, a 24-point bar gets 20, and at 4 points or less the height
    // is 0 and only the background is drawn.
    const double height = std::min(30.0, std::max(0.0, b.height() - 4));
    const Rect field(b.minX() + 8, b.minY() + (b.height() - height) / 2, std::max(0.0, b.width() - 8 - right), height);
    if (field.width() <= 0 || field.height() <= 0) return;
    context.beginPath();
    context.addRoundedRect(field, height / 2);
    context.setFillColor(Color::whiteColor());
    context.fillPath();
    const bool placeholder = text_.empty();
    const std::string& shown = placeholder ? placeholder_ : text_;
    if (shown.empty()) return;
    Font font("Helvetica", 14);
    context.setFillColor(placeholder ? Color::white(0.7f) : Color::blackColor());
    // Insets the text 26 points on the left and 8 on the right. In a 320-point bar without cancel
    // button the field spans 8 to 312, so the text starts at 34 and is 270 wide.
    context.drawText(shown, Rect(field.minX() + 26, field.minY() + (height - font.lineHeight()) / 2, field.width() - 34,
                                 font.lineHeight()),
                     font, LineBreakMode::TailTruncation);
}

// Only informs the delegate. Text and focus stay as they are unless the delegate changes them.
void SearchBar::pressSearch() {
    if (auto d = delegate()) d->searchBarSearchButtonClicked(*this);
}

void SearchBar::pressCancel() {
    if (auto d = delegate()) d->searchBarCancelButtonClicked(*this);
}

std::string SearchBar::describeProperties() const {
    std::string out = View::describeProperties() + " text=" + treeQuote(text_);
    if (!placeholder_.empty()) out += " placeholder=" + treeQuote(placeholder_);
    return out;
}

} // namespace quillan::ui
