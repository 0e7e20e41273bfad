/*
 * Models the bars at a screen's edges and the items on them, and prints their state for the screen
 * tree. Bars own their items through shared pointers, while navigation and tab bars hold their
 * delegates weakly, so a delegate that is gone is simply not called. Each tap method first checks
 * that the tap is allowed, then calls the item's action or the delegate. Setters only store what
 * they are given. Entries in a toolbar's or tab bar's list must not be null, since printing and
 * tapping dereference them.
 */
#include "platform/ui/Bars.h"

namespace quillan::ui {

namespace {
// With no default in the switch, a compiler can warn about an enumerator that has no name here;
// "?" is left for values outside the enum.
const char* systemItemName(BarButtonSystemItem item) {
    switch (item) {
    case BarButtonSystemItem::Done: return "Done";
    case BarButtonSystemItem::Cancel: return "Cancel";
    case BarButtonSystemItem::Edit: return "Edit";
    case BarButtonSystemItem::Save: return "Save";
    case BarButtonSystemItem::Add: return "Add";
    case BarButtonSystemItem::FlexibleSpace: return "FlexibleSpace";
    case BarButtonSystemItem::FixedSpace: return "FixedSpace";
    case BarButtonSystemItem::Compose: return "Compose";
    case BarButtonSystemItem::Reply: return "Reply";
    case BarButtonSystemItem::Action: return "Action";
    case BarButtonSystemItem::Organize: return "Organize";
    case BarButtonSystemItem::Bookmarks: return "Bookmarks";
    case BarButtonSystemItem::Search: return "Search";
    case BarButtonSystemItem::Refresh: return "Refresh";
    case BarButtonSystemItem::Stop: return "Stop";
    case BarButtonSystemItem::Camera: return "Camera";
    case BarButtonSystemItem::Trash: return "Trash";
    case BarButtonSystemItem::Play: return "Play";
    case BarButtonSystemItem::Pause: return "Pause";
    case BarButtonSystemItem::Rewind: return "Rewind";
    case BarButtonSystemItem::FastForward: return "FastForward";
    }
    return "?";
}

// Unlike systemItemName, these strings become the item's real title, which setTitle can later
// replace while systemItem() stays the same.
const char* systemItemTitle(TabBarSystemItem item) {
    switch (item) {
    case TabBarSystemItem::More: return "More";
    case TabBarSystemItem::Favorites: return "Favorites";
    case TabBarSystemItem::Featured: return "Featured";
    case TabBarSystemItem::TopRated: return "Top Rated";
    case TabBarSystemItem::Recents: return "Recents";
    case TabBarSystemItem::Contacts: return "Contacts";
    case TabBarSystemItem::History: return "History";
    case TabBarSystemItem::Bookmarks: return "Bookmarks";
    case TabBarSystemItem::Search: return "Search";
    case TabBarSystemItem::Downloads: return "Downloads";
    case TabBarSystemItem::MostRecent: return "Most Recent";
    case TabBarSystemItem::MostViewed: return "Most Viewed";
    }
    return "";
}

std::string itemList(const std::vector<std::shared_ptr<BarButtonItem>>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += (i ? ", " : "") + items[i]->displayName();
        if (!items[i]->isEnabled()) out += " disabled";
    }
    return out + "]";
}
} // namespace

// ---- BarButtonItem ----

BarButtonItem::BarButtonItem(std::string title, BarButtonItemStyle style, Action action)
    : style_(style), action_(std::move(action)) {
    // title_ belongs to the base class BarItem, so it can't be set in the initialiser list.
    title_ = std::move(title);
}

BarButtonItem::BarButtonItem(std::shared_ptr<Image> image, BarButtonItemStyle style, Action action)
    : style_(style), action_(std::move(action)) {
    image_ = std::move(image);
}

BarButtonItem::BarButtonItem(BarButtonSystemItem systemItem, Action action)
    : systemItem_(systemItem), style_(BarButtonItemStyle::Bordered), action_(std::move(action)) {}

BarButtonItem::BarButtonItem(std::shared_ptr<View> customView) : customView_(std::move(customView)) {}

void BarButtonItem::tap() {
    if (!enabled_ || !action_) return;
    // The copy keeps the function alive while it runs, even if the handler calls setAction on this
    // item.
    auto action = action_;
    // The item must already be owned by a shared_ptr, or shared_from_this() throws
    // std::bad_weak_ptr.
    action(shared_from_this());
}

// The first thing found names the item, so a system item keeps its system name here even after
// setTitle.
std::string BarButtonItem::displayName() const {
    if (systemItem_) return systemItemName(*systemItem_);
    if (!title_.empty()) return treeQuote(title_);
    if (image_) return image_->name().empty() ? "image" : treeQuote(image_->name());
    if (customView_) return customView_->className();
    return "item";
}

// ---- NavigationItem ----

void NavigationItem::setLeftBarButtonItem(std::shared_ptr<BarButtonItem> b, bool) { left_ = std::move(b); }
void NavigationItem::setRightBarButtonItem(std::shared_ptr<BarButtonItem> b, bool) { right_ = std::move(b); }
void NavigationItem::setHidesBackButton(bool h, bool) { hidesBack_ = h; }

// ---- NavigationBar ----

NavigationBar::NavigationBar() : NavigationBar(Rect(0, 0, 320, kNavigationBarHeight)) {}
NavigationBar::NavigationBar(const Rect& frame) : View(frame) {}

void NavigationBar::setItems(std::vector<std::shared_ptr<NavigationItem>> items, bool) { items_ = std::move(items); }

void NavigationBar::pushNavigationItem(std::shared_ptr<NavigationItem> item, bool) {
    if (item) items_.push_back(std::move(item));
}

// Neither asks nor tells the delegate, and unlike tapBackButton it also removes a lone item. An
// empty bar gives null.
std::shared_ptr<NavigationItem> NavigationBar::popNavigationItemAnimated(bool) {
    if (items_.empty()) return nullptr;
    auto top = items_.back();
    items_.pop_back();
    return top;
}

void NavigationBar::tapBackButton() {
    // With a single item there is nothing to go back to, so the delegate isn't even asked.
    if (items_.size() < 2) return;
    // This shared pointer keeps the item alive after pop_back, so it can still be handed to the
    // delegate.
    auto top = items_.back();
    // Locked once, so the delegate can't be destroyed between the two calls. With no delegate the
    // pop goes ahead.
    auto delegate = delegate_.lock();
    if (delegate && !delegate->navigationBarShouldPopItem(*this, top)) return;
    // The delegate may have changed the items while it was asked.
    if (!items_.empty() && items_.back() == top) items_.pop_back();
    if (delegate) delegate->navigationBarDidPopItem(*this, top);
}

std::shared_ptr<NavigationItem> NavigationBar::topItem() const { return items_.empty() ? nullptr : items_.back(); }
std::shared_ptr<NavigationItem> NavigationBar::backItem() const {
    return items_.size() < 2 ? nullptr : items_[items_.size() - 2];
}

Size NavigationBar::sizeThatFits(Size size) const {
    // A prompt takes a line of its own above the title.
    auto top = topItem();
    // The offered height is ignored: 0 by 100 gives 320 by 44, or 320 by 74 with a prompt.
    return {size.width > 0 ? size.width : 320, top && !top->prompt().empty() ? kNavigationBarHeight + 30 : kNavigationBarHeight};
}

std::string NavigationBar::describeProperties() const {
    std::string out = View::describeProperties();
    if (auto top = topItem()) {
        out += " title=" + treeQuote(top->title());
        if (!top->prompt().empty()) out += " prompt=" + treeQuote(top->prompt());
        // A back button is printed only if there is an item below, it isn't hidden and no left
        // button takes its place. Its label comes from the item below: Message on top of Inbox
        // prints Inbox, unless Inbox has a back button item, whose title then wins.
        if (auto back = backItem(); back && !top->hidesBackButton() && !top->leftBarButtonItem())
            out += " back=" + treeQuote(back->backBarButtonItem() ? back->backBarButtonItem()->title() : back->title());
        if (auto l = top->leftBarButtonItem()) out += " left=" + l->displayName();
        if (auto r = top->rightBarButtonItem()) out += " right=" + r->displayName();
    }
    if (translucent_) out += " translucent";
    return out;
}

void NavigationBar::appendTree(std::string& out, int indent) const {
    View::appendTree(out, indent);
    auto top = topItem();
    if (!top) return;
    auto left = top->leftBarButtonItem(), right = top->rightBarButtonItem();
    // A null entry stands for an absent view; the rest are listed in the order left, title, right.
    for (const auto& view : {left ? left->customView() : nullptr, top->titleView(), right ? right->customView() : nullptr})
        if (view) view->appendTree(out, indent + 1);
}

// ---- Toolbar ----

Toolbar::Toolbar() : Toolbar(Rect(0, 0, 320, kToolbarHeight)) {}
Toolbar::Toolbar(const Rect& frame) : View(frame) {}

void Toolbar::setItems(std::vector<std::shared_ptr<BarButtonItem>> items, bool) { items_ = std::move(items); }

Size Toolbar::sizeThatFits(Size size) const { return {size.width > 0 ? size.width : 320, kToolbarHeight}; }

std::string Toolbar::describeProperties() const {
    std::string out = View::describeProperties();
    if (style_ != BarStyle::Default) out += " style=" + std::to_string(static_cast<int>(style_));
    return out + " items=" + itemList(items_);
}

// ---- TabBarItem and TabBar ----

TabBarItem::TabBarItem(std::string title, std::shared_ptr<Image> image, int tag) {
    title_ = std::move(title);
    image_ = std::move(image);
    tag_ = tag;
}

TabBarItem::TabBarItem(TabBarSystemItem systemItem, int tag) : systemItem_(systemItem) {
    tag_ = tag;
    title_ = systemItemTitle(systemItem);
}

TabBar::TabBar() : TabBar(Rect(0, 480 - kTabBarHeight, 320, kTabBarHeight)) {}
TabBar::TabBar(const Rect& frame) : View(frame) {}

void TabBar::setItems(std::vector<std::shared_ptr<TabBarItem>> items, bool animated) {
    // The selection is left alone. As it is a weak pointer, selectedItem() turns null once nothing
    // owns the old item any more.
    items_ = std::move(items);
    itemsAnimated_ = animated;
}

Size TabBar::sizeThatFits(Size size) const { return {size.width > 0 ? size.width : 320, kTabBarHeight}; }

void TabBar::tapItemAtIndex(std::size_t index) {
    if (index >= items_.size() || !items_[index]->isEnabled()) return;
    // Set before the call, so the delegate already sees the new item in selectedItem(). Tapping
    // the selected item again still notifies it.
    selected_ = items_[index];
    if (auto d = delegate()) d->tabBarDidSelectItem(*this, items_[index]);
}

std::string TabBar::describeProperties() const {
    std::string out = View::describeProperties() + " items=[";
    auto sel = selectedItem();
    for (std::size_t i = 0; i < items_.size(); ++i) {
        out += (i ? ", " : "") + treeQuote(items_[i]->title());
        // A selected item with badge 3 prints as its title followed by *(3).
        if (items_[i] == sel) out += "*";
        if (!items_[i]->badgeValue().empty()) out += "(" + items_[i]->badgeValue() + ")";
    }
    return out + "]";
}

} // namespace quillan::ui
