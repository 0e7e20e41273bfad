#pragma once
// Main thread only.
// Bars and their items: bar-button items (with system items), navigation items and bars,
// toolbars, tab-bar items and tab bars.

#include "platform/ui/Control.h"

#include <functional>
#include <string>
#include <vector>

namespace quillan::ui {

// The bars' heights in points, as screens lay themselves out around them.
inline constexpr double kNavigationBarHeight = 44;
inline constexpr double kToolbarHeight = 44;
inline constexpr double kTabBarHeight = 49;

enum class BarStyle { Default = 0, Black = 1, BlackOpaque = 1, BlackTranslucent = 2 };

enum class BarButtonSystemItem {
    Done = 0, Cancel, Edit, Save, Add, FlexibleSpace, FixedSpace, Compose, Reply, Action, Organize, Bookmarks,
    Search, Refresh, Stop, Camera, Trash, Play, Pause, Rewind, FastForward
};
enum class BarButtonItemStyle { Plain = 0, Bordered, Done };

class BarItem {
public:
    virtual ~BarItem() = default;
    const std::string& title() const { return title_; }
    void setTitle(std::string t) { title_ = std::move(t); }
    std::shared_ptr<Image> image() const { return image_; }
    void setImage(std::shared_ptr<Image> i) { image_ = std::move(i); }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool e) { enabled_ = e; }
    int tag() const { return tag_; }
    void setTag(int t) { tag_ = t; }

protected:
    std::string title_;
    std::shared_ptr<Image> image_;
    bool enabled_ = true;
    int tag_ = 0;
};

class BarButtonItem : public BarItem, public std::enable_shared_from_this<BarButtonItem> {
public:
    using Action = std::function<void(const std::shared_ptr<BarButtonItem>& sender)>;

    BarButtonItem(std::string title, BarButtonItemStyle style, Action action = {});
    BarButtonItem(std::shared_ptr<Image> image, BarButtonItemStyle style, Action action = {});
    BarButtonItem(BarButtonSystemItem systemItem, Action action = {});
    explicit BarButtonItem(std::shared_ptr<View> customView);

    std::optional<BarButtonSystemItem> systemItem() const { return systemItem_; }
    BarButtonItemStyle style() const { return style_; }
    void setStyle(BarButtonItemStyle s) { style_ = s; }
    double width() const { return width_; }
    void setWidth(double w) { width_ = w; }
    std::shared_ptr<View> customView() const { return customView_; }
    void setCustomView(std::shared_ptr<View> v) { customView_ = std::move(v); }
    void setAction(Action a) { action_ = std::move(a); }
    bool hasAction() const { return static_cast<bool>(action_); }
    // Test: the user taps it (nothing when disabled or without an action).
    void tap();
    // "Back", "Refresh", "Action", ... or the title: for the screen tree.
    std::string displayName() const;

private:
    std::optional<BarButtonSystemItem> systemItem_;
    BarButtonItemStyle style_ = BarButtonItemStyle::Plain;
    double width_ = 0;
    std::shared_ptr<View> customView_;
    Action action_;
};

class NavigationItem {
public:
    explicit NavigationItem(std::string title = "") : title_(std::move(title)) {}
    const std::string& title() const { return title_; }
    void setTitle(std::string t) { title_ = std::move(t); }
    const std::string& prompt() const { return prompt_; }
    void setPrompt(std::string p) { prompt_ = std::move(p); }
    std::shared_ptr<BarButtonItem> backBarButtonItem() const { return back_; }
    void setBackBarButtonItem(std::shared_ptr<BarButtonItem> b) { back_ = std::move(b); }
    std::shared_ptr<BarButtonItem> leftBarButtonItem() const { return left_; }
    void setLeftBarButtonItem(std::shared_ptr<BarButtonItem> b, bool animated = false);
    std::shared_ptr<BarButtonItem> rightBarButtonItem() const { return right_; }
    void setRightBarButtonItem(std::shared_ptr<BarButtonItem> b, bool animated = false);
    std::shared_ptr<View> titleView() const { return titleView_; }
    void setTitleView(std::shared_ptr<View> v) { titleView_ = std::move(v); }
    bool hidesBackButton() const { return hidesBack_; }
    void setHidesBackButton(bool h, bool animated = false);

private:
    std::string title_;
    std::string prompt_;
    std::shared_ptr<BarButtonItem> back_;
    std::shared_ptr<BarButtonItem> left_;
    std::shared_ptr<BarButtonItem> right_;
    std::shared_ptr<View> titleView_;
    bool hidesBack_ = false;
};

class NavigationBar;
// Asked by a bar that no navigation controller manages before it pops its top item.
class NavigationBarDelegate {
public:
    virtual ~NavigationBarDelegate() = default;
    virtual bool navigationBarShouldPopItem(NavigationBar&, const std::shared_ptr<NavigationItem>&) { return true; }
    virtual void navigationBarDidPopItem(NavigationBar&, const std::shared_ptr<NavigationItem>&) {}
};

class NavigationBar : public View {
public:
    NavigationBar();
    explicit NavigationBar(const Rect& frame);

    std::shared_ptr<NavigationBarDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<NavigationBarDelegate> d) { delegate_ = std::move(d); }
    // Test: the user taps the back button of a bar shown on its own (two items or more): the
    // delegate is asked, then the top item is popped and the delegate told.
    void tapBackButton();

    BarStyle barStyle() const { return style_; }
    void setBarStyle(BarStyle s) { style_ = s; }
    std::optional<Color> tintColor() const { return tint_; }
    void setTintColor(std::optional<Color> c) { tint_ = std::move(c); }
    bool isTranslucent() const { return translucent_; }
    void setTranslucent(bool t) { translucent_ = t; }

    const std::vector<std::shared_ptr<NavigationItem>>& items() const { return items_; }
    void setItems(std::vector<std::shared_ptr<NavigationItem>> items, bool animated = false);
    void pushNavigationItem(std::shared_ptr<NavigationItem> item, bool animated = false);
    std::shared_ptr<NavigationItem> popNavigationItemAnimated(bool animated = false);
    std::shared_ptr<NavigationItem> topItem() const;
    std::shared_ptr<NavigationItem> backItem() const;

    Size sizeThatFits(Size size) const override;
    std::string describeProperties() const override;
    // The bar shows its top item's own views (left and right custom views, title view): the
    // tree lists them under the bar, after its subviews.
    void appendTree(std::string& out, int indent) const override;

private:
    BarStyle style_ = BarStyle::Default;
    std::optional<Color> tint_;
    bool translucent_ = false;
    std::vector<std::shared_ptr<NavigationItem>> items_;
    std::weak_ptr<NavigationBarDelegate> delegate_;
};

class Toolbar : public View {
public:
    Toolbar();
    explicit Toolbar(const Rect& frame);
    BarStyle barStyle() const { return style_; }
    void setBarStyle(BarStyle s) { style_ = s; }
    std::optional<Color> tintColor() const { return tint_; }
    void setTintColor(std::optional<Color> c) { tint_ = std::move(c); }
    bool isTranslucent() const { return translucent_; }
    void setTranslucent(bool t) { translucent_ = t; }
    const std::vector<std::shared_ptr<BarButtonItem>>& items() const { return items_; }
    void setItems(std::vector<std::shared_ptr<BarButtonItem>> items, bool animated = false);
    // The width it has (320 when none) and the toolbar's own height.
    Size sizeThatFits(Size size) const override;
    std::string describeProperties() const override;

private:
    BarStyle style_ = BarStyle::Default;
    std::optional<Color> tint_;
    bool translucent_ = false;
    std::vector<std::shared_ptr<BarButtonItem>> items_;
};

enum class TabBarSystemItem { More = 0, Favorites, Featured, TopRated, Recents, Contacts, History, Bookmarks, Search,
                              Downloads, MostRecent, MostViewed };

class TabBarItem : public BarItem {
public:
    TabBarItem(std::string title, std::shared_ptr<Image> image, int tag);
    // A system item carries the platform's own title ("Top Rated", "Most Viewed", ...).
    TabBarItem(TabBarSystemItem systemItem, int tag);
    std::optional<TabBarSystemItem> systemItem() const { return systemItem_; }
    const std::string& badgeValue() const { return badge_; }
    void setBadgeValue(std::string b) { badge_ = std::move(b); }

private:
    std::optional<TabBarSystemItem> systemItem_;
    std::string badge_;
};

class TabBar;
class TabBarDelegate {
public:
    virtual ~TabBarDelegate() = default;
    virtual void tabBarDidSelectItem(TabBar&, const std::shared_ptr<TabBarItem>&) {}
};

class TabBar : public View {
public:
    TabBar();
    explicit TabBar(const Rect& frame);
    const std::vector<std::shared_ptr<TabBarItem>>& items() const { return items_; }
    void setItems(std::vector<std::shared_ptr<TabBarItem>> items, bool animated = false);
    // Whether the last change of items was asked to animate (tests).
    bool itemsChangeAnimated() const { return itemsAnimated_; }
    std::shared_ptr<TabBarItem> selectedItem() const { return selected_.lock(); }
    void setSelectedItem(const std::shared_ptr<TabBarItem>& item) { selected_ = item; }
    std::shared_ptr<TabBarDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<TabBarDelegate> d) { delegate_ = std::move(d); }
    // Test: the user taps the item at the index (selects it, tells the delegate).
    void tapItemAtIndex(std::size_t index);
    // The width it has (320 when none) and the tab bar's own height.
    Size sizeThatFits(Size size) const override;
    std::string describeProperties() const override;

private:
    std::vector<std::shared_ptr<TabBarItem>> items_;
    bool itemsAnimated_ = false;
    std::weak_ptr<TabBarItem> selected_;
    std::weak_ptr<TabBarDelegate> delegate_;
};

} // namespace quillan::ui
