/*
 * Models alerts and action sheets as button titles, a visible flag and a weakly held delegate,
 * with one process-wide registry for each kind. Showing enters the object in the registry between
 * the will-present and did-present callbacks. Pressing a button sends the click and then
 * dismisses, which takes the object off the visible list between the will-dismiss and did-dismiss
 * callbacks. Objects must be owned by a shared_ptr, as create makes them, because the registry
 * gets its references through shared_from_this.
 */
#include "platform/ui/AlertView.h"

#include "platform/foundation/Error.h"
#include "platform/foundation/Log.h"

#include <algorithm>
#include <mutex>

namespace quillan::ui {

namespace {
// The lists hold shared pointers, so an object stays alive while it is in either one, even after
// its dismissal and after its creator lets go.
template <typename T>
struct Registry {
    std::vector<std::shared_ptr<T>> visible;
    std::vector<std::shared_ptr<T>> shown;
    // Goes on counting when the shown list is trimmed. Only alerts raise it; for sheets it stays
    // 0.
    std::size_t shownCount = 0;
};
Registry<AlertView>& alerts() {
    static Registry<AlertView> r;
    return r;
}
Registry<ActionSheet>& sheets() {
    static Registry<ActionSheet> r;
    return r;
}

// At most AlertView::kMaximumTextLength bytes, ended at a character's end, "…" after when cut.
std::string capped(std::string text) {
    if (text.size() <= AlertView::kMaximumTextLength) return text;
    // text[end] is the first byte to be dropped. If it continues a UTF-8 character, the cut moves
    // back to that character's lead byte: a three-byte character at bytes 4095 to 4097 moves the
    // cut from 4096 to 4095, and the whole character goes.
    std::size_t end = AlertView::kMaximumTextLength;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // The ellipsis takes three bytes in UTF-8, so a cut text can be up to 4099 bytes long.
    text.resize(end);
    return text + "\u2026";
}

[[noreturn]] void badIndex(int index) {
    throw foundation::Exception(foundation::kRangeException, "button index " + std::to_string(index) + " beyond bounds");
}
} // namespace

// ---- AlertView ----

AlertView::AlertView(std::string title, std::string message, std::weak_ptr<AlertViewDelegate> delegate,
                     std::string cancelButtonTitle, std::vector<std::string> otherButtonTitles)
    : View(Rect(0, 0, 284, 141)), title_(capped(std::move(title))), message_(capped(std::move(message))),
      delegate_(std::move(delegate)) {
    // An empty title means no cancel button: cancelIndex_ stays -1 and the first other button
    // takes index 0.
    if (!cancelButtonTitle.empty()) {
        buttons_.push_back(std::move(cancelButtonTitle));
        cancelIndex_ = 0;
    }
    for (auto& t : otherButtonTitles) buttons_.push_back(std::move(t));
}

std::shared_ptr<AlertView> AlertView::create(std::string title, std::string message,
                                             std::weak_ptr<AlertViewDelegate> delegate, std::string cancelButtonTitle,
                                             std::vector<std::string> otherButtonTitles) {
    return std::make_shared<AlertView>(std::move(title), std::move(message), std::move(delegate),
                                       std::move(cancelButtonTitle), std::move(otherButtonTitles));
}

void AlertView::setTitle(std::string title) { title_ = capped(std::move(title)); }

void AlertView::setMessage(std::string message) { message_ = capped(std::move(message)); }

int AlertView::addButtonWithTitle(const std::string& title) {
    buttons_.push_back(title);
    return static_cast<int>(buttons_.size()) - 1;
}

// An index outside the buttons gives an empty title here, while pressButton throws for it.
std::string AlertView::buttonTitleAtIndex(int index) const {
    if (index < 0 || index >= numberOfButtons()) return "";
    return buttons_[static_cast<std::size_t>(index)];
}

// With a cancel button at 0 the first other is 1. If cancel is the only button, 1 is not below the
// count of 1, so the answer is -1.
int AlertView::firstOtherButtonIndex() const {
    int first = cancelIndex_ == 0 ? 1 : 0;
    return first < numberOfButtons() ? first : -1;
}

bool AlertView::show() {
    // Showing a visible alert again succeeds without a second record or any callback.
    if (visible_) return true;
    // The check comes before the callbacks, so the delegate hears nothing of a refused alert. With
    // 16 visible, the 17th is refused.
    if (alerts().visible.size() >= kMaximumWaiting) {
        QLOG(this, "Alert not shown: %zu alerts wait to be answered already: %s / %s", alerts().visible.size(),
             treeQuote(title_, 100).c_str(), treeQuote(message_, 100).c_str());
        return false;
    }
    // Keeps the alert alive to the end of the call, even if a callback drops the last outside
    // reference.
    auto self = std::static_pointer_cast<AlertView>(shared_from_this());
    // The delegate is locked anew for each callback, since an earlier one may have released or
    // replaced it.
    if (auto d = delegate()) d->willPresentAlertView(*this);
    visible_ = true;
    alerts().visible.push_back(self);
    auto& shown = alerts().shown;
    shown.push_back(self);
    ++alerts().shownCount;
    // Drops the oldest records: with 257 in the list, the first one goes and 256 remain, while
    // shownCount still says 257.
    if (shown.size() > kMaximumShownRecords) shown.erase(shown.begin(), shown.end() - kMaximumShownRecords);
    if (auto d = delegate()) d->didPresentAlertView(*this);
    return true;
}

// The index goes to the delegate unchecked. During will-dismiss the alert still counts as visible;
// by did-dismiss it is off the list. A call for an alert that is not visible does nothing.
void AlertView::dismissWithClickedButtonIndex(int index, bool) {
    if (!visible_) return;
    auto self = std::static_pointer_cast<AlertView>(shared_from_this());
    if (auto d = delegate()) d->alertViewWillDismissWithButtonIndex(*this, index);
    visible_ = false;
    auto& v = alerts().visible;
    // The local reference keeps the alert alive here, so the did-dismiss callback below still has
    // a valid object.
    v.erase(std::remove(v.begin(), v.end(), self), v.end());
    if (auto d = delegate()) d->alertViewDidDismissWithButtonIndex(*this, index);
}

void AlertView::pressButton(int index) {
    if (index < 0 || index >= numberOfButtons()) badIndex(index);
    auto self = std::static_pointer_cast<AlertView>(shared_from_this());
    if (auto d = delegate()) d->alertViewClickedButtonAtIndex(*this, index);
    // If the click callback has dismissed the alert already, this returns at once and the dismiss
    // callbacks are not sent twice.
    dismissWithClickedButtonIndex(index, true);
}

void AlertView::pressButtonWithTitle(const std::string& title) {
    // The match is exact, and with duplicate titles the first button is pressed.
    auto it = std::find(buttons_.begin(), buttons_.end(), title);
    if (it == buttons_.end())
        throw foundation::Exception(foundation::kInvalidArgumentException, "no button titled \"" + title + "\"");
    pressButton(static_cast<int>(it - buttons_.begin()));
}

// These return copies, so a caller can dismiss alerts while looping over the result.
std::vector<std::shared_ptr<AlertView>> AlertView::visibleAlerts() { return alerts().visible; }
std::vector<std::shared_ptr<AlertView>> AlertView::shownAlerts() { return alerts().shown; }
std::size_t AlertView::shownAlertCount() { return alerts().shownCount; }
std::shared_ptr<AlertView> AlertView::lastShownAlert() {
    return alerts().shown.empty() ? nullptr : alerts().shown.back();
}
void AlertView::clearRecords() {
    alerts().visible.clear();
    alerts().shown.clear();
    alerts().shownCount = 0;
}

std::string AlertView::describeProperties() const {
    return View::describeProperties() + " title=" + treeQuote(title_) + " message=" + treeQuote(message_) +
           " buttons=" + treeQuoteList(buttons_);
}

// ---- ActionSheet ----

ActionSheet::ActionSheet(std::string title, std::weak_ptr<ActionSheetDelegate> delegate, std::string cancelButtonTitle,
                         std::string destructiveButtonTitle, std::vector<std::string> otherButtonTitles)
    : View(Rect(0, 0, 320, 240)), title_(std::move(title)), delegate_(std::move(delegate)) {
    // Indexes follow the order of insertion: "Delete" as destructive, "Share" as other and
    // "Cancel" give 0, 1 and 2. Empty destructive or cancel titles add no button and leave their
    // index at -1.
    if (!destructiveButtonTitle.empty()) {
        buttons_.push_back(std::move(destructiveButtonTitle));
        destructiveIndex_ = 0;
    }
    for (auto& t : otherButtonTitles) buttons_.push_back(std::move(t));
    if (!cancelButtonTitle.empty()) {
        buttons_.push_back(std::move(cancelButtonTitle));
        cancelIndex_ = static_cast<int>(buttons_.size()) - 1;
    }
}

std::shared_ptr<ActionSheet> ActionSheet::create(std::string title, std::weak_ptr<ActionSheetDelegate> delegate,
                                                 std::string cancelButtonTitle, std::string destructiveButtonTitle,
                                                 std::vector<std::string> otherButtonTitles) {
    return std::make_shared<ActionSheet>(std::move(title), std::move(delegate), std::move(cancelButtonTitle),
                                         std::move(destructiveButtonTitle), std::move(otherButtonTitles));
}

int ActionSheet::addButtonWithTitle(const std::string& title) {
    // Only a cancel button in last place is kept last. Adding "Share" to "Delete", "Cancel"
    // inserts it at 1, returns 1 and moves the cancel index to 2. Otherwise the title is appended.
    if (cancelIndex_ >= 0 && cancelIndex_ == static_cast<int>(buttons_.size()) - 1) {
        buttons_.insert(buttons_.begin() + cancelIndex_, title);
        return cancelIndex_++;
    }
    buttons_.push_back(title);
    return static_cast<int>(buttons_.size()) - 1;
}

std::string ActionSheet::buttonTitleAtIndex(int index) const {
    if (index < 0 || index >= numberOfButtons()) return "";
    return buttons_[static_cast<std::size_t>(index)];
}

// Searches instead of assuming a position, because setCancelButtonIndex can name any place in the
// list.
int ActionSheet::firstOtherButtonIndex() const {
    for (int i = 0; i < numberOfButtons(); ++i)
        if (i != cancelIndex_ && i != destructiveIndex_) return i;
    return -1;
}

void ActionSheet::showInView(const std::shared_ptr<View>& view) {
    if (visible_) return;
    auto self = std::static_pointer_cast<ActionSheet>(shared_from_this());
    // Set before the first callback, so the delegate can already ask where the sheet is being
    // shown. The reference is weak and does not keep the view alive.
    shownIn_ = view;
    if (auto d = delegate()) d->willPresentActionSheet(*this);
    visible_ = true;
    sheets().visible.push_back(self);
    // Unlike alerts, sheets have no waiting limit, and this record grows until clearRecords.
    sheets().shown.push_back(self);
    if (auto d = delegate()) d->didPresentActionSheet(*this);
}

void ActionSheet::showFromToolbar(const std::shared_ptr<View>& toolbar) { showInView(toolbar); }
void ActionSheet::showFromTabBar(const std::shared_ptr<View>& tabBar) { showInView(tabBar); }

// Follows the same order as an alert: the flag and the visible list change between the two
// callbacks, and a sheet that is not visible is left alone.
void ActionSheet::dismissWithClickedButtonIndex(int index, bool) {
    if (!visible_) return;
    auto self = std::static_pointer_cast<ActionSheet>(shared_from_this());
    if (auto d = delegate()) d->actionSheetWillDismissWithButtonIndex(*this, index);
    visible_ = false;
    auto& v = sheets().visible;
    v.erase(std::remove(v.begin(), v.end(), self), v.end());
    if (auto d = delegate()) d->actionSheetDidDismissWithButtonIndex(*this, index);
}

// The index is checked before any callback, so a bad one throws with the sheet unchanged.
void ActionSheet::pressButton(int index) {
    if (index < 0 || index >= numberOfButtons()) badIndex(index);
    auto self = std::static_pointer_cast<ActionSheet>(shared_from_this());
    if (auto d = delegate()) d->actionSheetClickedButtonAtIndex(*this, index);
    dismissWithClickedButtonIndex(index, true);
}

void ActionSheet::pressButtonWithTitle(const std::string& title) {
    auto it = std::find(buttons_.begin(), buttons_.end(), title);
    if (it == buttons_.end())
        throw foundation::Exception(foundation::kInvalidArgumentException, "no button titled \"" + title + "\"");
    pressButton(static_cast<int>(it - buttons_.begin()));
}

std::vector<std::shared_ptr<ActionSheet>> ActionSheet::visibleSheets() { return sheets().visible; }
std::vector<std::shared_ptr<ActionSheet>> ActionSheet::shownSheets() { return sheets().shown; }
std::shared_ptr<ActionSheet> ActionSheet::lastShownSheet() {
    return sheets().shown.empty() ? nullptr : sheets().shown.back();
}
void ActionSheet::clearRecords() {
    sheets().visible.clear();
    sheets().shown.clear();
}

std::string ActionSheet::describeProperties() const {
    return View::describeProperties() + " title=" + treeQuote(title_) + " buttons=" + treeQuoteList(buttons_);
}

} // namespace quillan::ui
