/*
 * Declares three entry views and the delegate interface each one reports to. Views hold their
 * delegate weakly and lock it for each use, so a destroyed delegate behaves like none at all.
 * Delegate questions answer true by default and notices do nothing, so an implementer overrides
 * just what it needs. The setters write state directly and ask or tell no delegate; the typing and
 * pressing methods are the ones that go through it. Text is held as UTF-8, while ranges given to
 * delegates count UTF-16 units.
 */
#pragma once
// Main thread only.
// Text entry: text field, text view and search bar. They become first responder (posting the
// keyboard notifications) and a test types into them, presses return or search.

#include "platform/ui/Bars.h"
#include "platform/ui/ScrollView.h"

namespace quillan::ui {

// The delegate interfaces take references to these views before the classes are defined.
class TextField;
class TextView;
class SearchBar;

enum class TextBorderStyle { None = 0, Line, Bezel, RoundedRect };
enum class TextFieldViewMode { Never = 0, WhileEditing, UnlessEditing, Always };
enum class KeyboardType { Default = 0, ASCIICapable, NumbersAndPunctuation, URL, NumberPad, PhonePad, NamePhonePad,
                          EmailAddress };
enum class ReturnKeyType { Default = 0, Go, WebSearch, Join, Next, Route, Search, Send, WebSearchAlternate, Done, EmergencyCall };
enum class TextAutocapitalizationType { None = 0, Words, Sentences, AllCharacters };
enum class TextAutocorrectionType { Default = 0, No, Yes };

// The text traits shared by the entry views.
struct TextTraits {
    KeyboardType keyboardType = KeyboardType::Default;
    ReturnKeyType returnKeyType = ReturnKeyType::Default;
    TextAutocapitalizationType autocapitalizationType = TextAutocapitalizationType::Sentences;
    TextAutocorrectionType autocorrectionType = TextAutocorrectionType::Default;
    bool secureTextEntry = false;
    bool enablesReturnKeyAutomatically = false;
};

// The keyboard's height in points (portrait).
inline constexpr double kKeyboardHeight = 216;

// For a session the order is should-begin, did-begin, any number of should-change questions,
// should-end, did-end. The begin and end questions come before the responder status changes, so
// false leaves the field exactly as it was.
class TextFieldDelegate {
public:
    virtual ~TextFieldDelegate() = default;
    virtual bool textFieldShouldBeginEditing(TextField&) { return true; }
    virtual void textFieldDidBeginEditing(TextField&) {}
    // False makes resignFirstResponder return false: the field keeps its focus and no hide
    // notification is posted.
    virtual bool textFieldShouldEndEditing(TextField&) { return true; }
    virtual void textFieldDidEndEditing(TextField&) {}
    // Range in UTF-16 units of the current text.
    virtual bool textFieldShouldChangeCharactersInRange(TextField&, std::size_t /*location*/, std::size_t /*length*/,
                                                        const std::string& /*replacement*/) {
        // Typing "c" after "ab" asks with location 2, length 0 and replacement "c"; false drops
        // the whole typed string, not single characters of it.
        return true;
    }
    // False keeps the text and also suppresses the editing-changed event.
    virtual bool textFieldShouldClear(TextField&) { return true; }
    virtual bool textFieldShouldReturn(TextField&) { return true; }
};

// A Control, so it reports twice: through control events to its targets and through the delegate.
// In both begin and end the event goes out first and the delegate's did-call follows.
class TextField : public Control {
public:
    TextField();
    explicit TextField(const Rect& frame);

    // Refers to the live text, which typing and clearing change in place; copy it to keep an
    // earlier value.
    const std::string& text() const { return text_; }
    // Replaces the text without a delegate question or an editing-changed event, so a delegate may
    // call it from a callback without setting off another one.
    void setText(std::string text) { text_ = std::move(text); }
    const std::string& placeholder() const { return placeholder_; }
    void setPlaceholder(std::string p) { placeholder_ = std::move(p); }
    std::shared_ptr<Font> font() const { return font_; }
    // Null brings back the 12-point system font that the constructor also sets.
    void setFont(std::shared_ptr<Font> f) { font_ = f ? std::move(f) : Font::systemFontOfSize(12); }
    const Color& textColor() const { return textColor_; }
    void setTextColor(Color c) { textColor_ = std::move(c); }
    TextAlignment textAlignment() const { return alignment_; }
    void setTextAlignment(TextAlignment a) { alignment_ = a; }
    TextBorderStyle borderStyle() const { return borderStyle_; }
    void setBorderStyle(TextBorderStyle s) { borderStyle_ = s; }
    TextFieldViewMode clearButtonMode() const { return clearButtonMode_; }
    void setClearButtonMode(TextFieldViewMode m) { clearButtonMode_ = m; }
    bool adjustsFontSizeToFitWidth() const { return adjustsFontSize_; }
    void setAdjustsFontSizeToFitWidth(bool on) { adjustsFontSize_ = on; }
    double minimumFontSize() const { return minimumFontSize_; }
    void setMinimumFontSize(double s) { minimumFontSize_ = s; }
    bool clearsOnBeginEditing() const { return clearsOnBegin_; }
    // Takes effect at the next start of editing; text in a session already running is left alone.
    void setClearsOnBeginEditing(bool on) { clearsOnBegin_ = on; }
    TextTraits& traits() { return traits_; }
    const TextTraits& traits() const { return traits_; }
    bool isSecureTextEntry() const { return traits_.secureTextEntry; }
    void setSecureTextEntry(bool on) { traits_.secureTextEntry = on; }
    void setKeyboardType(KeyboardType t) { traits_.keyboardType = t; }
    void setReturnKeyType(ReturnKeyType t) { traits_.returnKeyType = t; }
    void setAutocapitalizationType(TextAutocapitalizationType t) { traits_.autocapitalizationType = t; }
    void setAutocorrectionType(TextAutocorrectionType t) { traits_.autocorrectionType = t; }
    // Null when no delegate was set or it has been destroyed. The returned pointer keeps the
    // delegate alive while the caller uses it.
    std::shared_ptr<TextFieldDelegate> delegate() const { return delegate_.lock(); }
    // Does not take ownership: someone else must hold the delegate, or it expires and the field
    // acts as if it had none.
    void setDelegate(std::weak_ptr<TextFieldDelegate> d) { delegate_ = std::move(d); }
    // There is no separate editing flag; focus and editing are the same state.
    bool isEditing() const { return isFirstResponder(); }

    bool canBecomeFirstResponder() const override { return isEnabled(); }
    bool becomeFirstResponder() override;
    bool resignFirstResponder() override;

    // Test drivers: type at the end (asks the delegate), press the return key (asks
    // textFieldShouldReturn; sends editing-did-end-on-exit), press the clear button.
    void typeText(const std::string& text);
    bool pressReturn();
    void pressClear();

    void touchesEnded(const TouchSet& touches, const Event& event) override;
    std::string describeProperties() const override;

private:
    std::string text_;
    std::string placeholder_;
    std::shared_ptr<Font> font_;
    Color textColor_ = Color::blackColor();
    TextAlignment alignment_ = TextAlignment::Left;
    TextBorderStyle borderStyle_ = TextBorderStyle::None;
    TextFieldViewMode clearButtonMode_ = TextFieldViewMode::Never;
    bool adjustsFontSize_ = false;
    double minimumFontSize_ = 0;
    bool clearsOnBegin_ = false;
    TextTraits traits_;
    std::weak_ptr<TextFieldDelegate> delegate_;
};

// Extends the scroll delegate so that a single object can receive both scrolling and text
// callbacks; TextView::setDelegate relies on this conversion.
class TextViewDelegate : public ScrollViewDelegate {
public:
    virtual bool textViewShouldBeginEditing(TextView&) { return true; }
    virtual void textViewDidBeginEditing(TextView&) {}
    virtual bool textViewShouldEndEditing(TextView&) { return true; }
    virtual void textViewDidEndEditing(TextView&) {}
    // Arguments are location, length and replacement, the first two in UTF-16 units. Typing passes
    // length 0 at the end of the text; deleting passes the last character's length and an empty
    // replacement. False leaves the text unchanged.
    virtual bool textViewShouldChangeTextInRange(TextView&, std::size_t, std::size_t, const std::string&) { return true; }
    // Sent after typing or deleting has changed the text, so text() already returns the new value.
    // setText does not send it.
    virtual void textViewDidChange(TextView&) {}
};

// Not a Control but a scroll view, so it sends no control events: the delegate is its one channel
// for edits.
class TextView : public ScrollView {
public:
    TextView();
    explicit TextView(const Rect& frame);

    const std::string& text() const { return text_; }
    void setText(std::string text) { text_ = std::move(text); }
    std::shared_ptr<Font> font() const { return font_; }
    void setFont(std::shared_ptr<Font> f) { font_ = f ? std::move(f) : Font::systemFontOfSize(12); }
    const Color& textColor() const { return textColor_; }
    void setTextColor(Color c) { textColor_ = std::move(c); }
    TextAlignment textAlignment() const { return alignment_; }
    void setTextAlignment(TextAlignment a) { alignment_ = a; }
    bool isEditable() const { return editable_; }
    void setEditable(bool on) { editable_ = on; }
    TextTraits& traits() { return traits_; }
    std::shared_ptr<TextViewDelegate> textDelegate() const { return textDelegate_.lock(); }
    // Also the scroll delegate.
    void setDelegate(std::weak_ptr<TextViewDelegate> d);

    // Follows the editable flag, where the text field follows its enabled state.
    bool canBecomeFirstResponder() const override { return editable_; }
    bool becomeFirstResponder() override;
    bool resignFirstResponder() override;
    // Test drivers: type at the end, or press the delete key once, which removes the last
    // character (asks textViewShouldChangeTextInRange with an empty replacement; nothing
    // happens on an empty text).
    void typeText(const std::string& text);
    void deleteBackward();

    std::string describeProperties() const override;

private:
    std::string text_;
    std::shared_ptr<Font> font_;
    Color textColor_ = Color::blackColor();
    TextAlignment alignment_ = TextAlignment::Left;
    bool editable_ = true;
    TextTraits traits_;
    std::weak_ptr<TextViewDelegate> textDelegate_;
};

// Only the start of editing can be refused here; the other calls are notices, and text changes are
// reported after the fact.
class SearchBarDelegate {
public:
    virtual ~SearchBarDelegate() = default;
    virtual bool searchBarShouldBeginEditing(SearchBar&) { return true; }
    virtual void searchBarTextDidBeginEditing(SearchBar&) {}
    virtual void searchBarTextDidEndEditing(SearchBar&) {}
    // The string is the bar's whole text after the change, not the typed part, and refers to the
    // bar's own storage: copy it if it must outlast the call.
    virtual void searchBarTextDidChange(SearchBar&, const std::string&) {}
    virtual void searchBarSearchButtonClicked(SearchBar&) {}
    virtual void searchBarCancelButtonClicked(SearchBar&) {}
};

// Draws its own background, field and text, and reports only through its delegate.
class SearchBar : public View {
public:
    SearchBar();
    explicit SearchBar(const Rect& frame);
    const std::string& text() const { return text_; }
    void setText(std::string t) { text_ = std::move(t); }
    const std::string& placeholder() const { return placeholder_; }
    void setPlaceholder(std::string p) { placeholder_ = std::move(p); }
    const std::string& prompt() const { return prompt_; }
    void setPrompt(std::string p) { prompt_ = std::move(p); }
    bool showsCancelButton() const { return showsCancel_; }
    // Each call overwrites the animated flag too, so leaving out the second argument resets it to
    // false. Showing the button narrows the drawn field: in a 320-point bar from 304 to 244
    // points.
    void setShowsCancelButton(bool on, bool animated = false) {
        showsCancel_ = on;
        cancelButtonAnimated_ = animated;
    }
    // Whether the last change of the cancel button was asked for animated.
    bool cancelButtonChangeAnimated() const { return cancelButtonAnimated_; }
    BarStyle barStyle() const { return style_; }
    void setBarStyle(BarStyle s) { style_ = s; }
    std::optional<Color> tintColor() const { return tint_; }
    // Passing nullopt removes the tint, and drawing falls back to the bar style's colour.
    void setTintColor(std::optional<Color> c) { tint_ = std::move(c); }
    TextTraits& traits() { return traits_; }
    std::shared_ptr<SearchBarDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<SearchBarDelegate> d) { delegate_ = std::move(d); }

    // Unconditional, so a refusal to edit is left to the delegate's searchBarShouldBeginEditing.
    bool canBecomeFirstResponder() const override { return true; }
    bool becomeFirstResponder() override;
    bool resignFirstResponder() override;
    // Test drivers: type at the end, press the field's clear button (the text becomes empty),
    // press search or cancel.
    void typeText(const std::string& text);
    void pressClear();
    void pressSearch();
    void pressCancel();

    // The bar in its tint (else its style's colour), its white field, and the text or the
    // placeholder in it.
    void drawRect(GraphicsContext& context, const Rect& rect) override;
    std::string describeProperties() const override;

private:
    std::string text_, placeholder_, prompt_;
    bool showsCancel_ = false;
    bool cancelButtonAnimated_ = false;
    BarStyle style_ = BarStyle::Default;
    std::optional<Color> tint_;
    TextTraits traits_;
    // Weak, so a delegate that owns the bar does not form an ownership cycle with it.
    std::weak_ptr<SearchBarDelegate> delegate_;
};

} // namespace quillan::ui
