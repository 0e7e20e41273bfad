#include "src/bridge/UIControls.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Image.h"

#include <array>
#include <limits>
#include <utility>

namespace quillan::bridge {

namespace {

constexpr double kDefaultTabBarHeight = 49;
constexpr double kDefaultToolBarHeight = 39;

constexpr std::array<std::pair<std::string_view, ui::TabBarSystemItem>, 12> kSystemItems{{
    {"tabButton:More", ui::TabBarSystemItem::More},
    {"tabButton:Favorites", ui::TabBarSystemItem::Favorites},
    {"tabButton:Featured", ui::TabBarSystemItem::Featured},
    {"tabButton:TopRated", ui::TabBarSystemItem::TopRated},
    {"tabButton:Recents", ui::TabBarSystemItem::Recents},
    {"tabButton:Contacts", ui::TabBarSystemItem::Contacts},
    {"tabButton:History", ui::TabBarSystemItem::History},
    {"tabButton:Bookmarks", ui::TabBarSystemItem::Bookmarks},
    {"tabButton:Search", ui::TabBarSystemItem::Search},
    {"tabButton:Downloads", ui::TabBarSystemItem::Downloads},
    {"tabButton:MostRecent", ui::TabBarSystemItem::MostRecent},
    {"tabButton:MostViewed", ui::TabBarSystemItem::MostViewed},
}};

int tagValue(const std::string& text) {
    long long tag = foundation::Value(text).integerValue();
    if (tag < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    if (tag > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    return static_cast<int>(tag);
}

ui::BarStyle barStyleNamed(const std::string& name) {
    if (name == "BlackOpaque") return ui::BarStyle::BlackOpaque;
    if (name == "BlackTranslucent") return ui::BarStyle::BlackTranslucent;
    return ui::BarStyle::Default;
}

} // namespace

UIControls::~UIControls() {
    if (tabBar_) tabBar_->setDelegate({});
}

std::optional<ui::TabBarSystemItem> UIControls::systemItemNamed(std::string_view image) {
    for (const auto& [name, item] : kSystemItems)
        if (name == image) return item;
    return std::nullopt;
}

std::shared_ptr<ui::Image> UIControls::bundleImageNamed(const std::string& name) {
    if (name.empty()) return nullptr;
    // Looked up as the platform looks up bundle pictures: leading slashes dropped, ".png" tried for
    // a name without extension; every candidate must stay inside the bundle, links resolved.
    const std::string bundle = foundation::bundleDirectory();
    std::string_view relative = name;
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    const std::string path = foundation::stringByAppendingPathComponent(bundle, relative);
    if (!foundation::pathIsInside(path, bundle)) return nullptr;
    if (foundation::pathExtension(relative).empty() && !foundation::pathIsInside(path + ".png", bundle)) return nullptr;
    return ui::Image::imageNamed(name);
}

const foundation::Dictionary* UIControls::barSettings(std::string_view key) const {
    if (!settings()) return nullptr;
    const foundation::Value* entry = settings()->find(key);
    return entry && entry->isDictionary() ? entry->dictionary() : nullptr;
}

// ---- Tab bar ----------------------------------------------------------------------------------

void UIControls::createTabBar(const Arguments&, const Options&) {
    if (tabBar_) {
        // One tab bar at a time: the one it replaces would stay on screen and keep reporting taps.
        tabBar_->setDelegate({});
        tabBar_->removeFromSuperview();
    }
    tabBar_ = std::make_shared<ui::TabBar>();
    tabBar_->sizeToFit();
    tabBar_->setDelegate(std::static_pointer_cast<UIControls>(shared_from_this()));
    tabBar_->setMultipleTouchEnabled(false);
    tabBar_->setAutoresizesSubviews(true);
    tabBar_->setHidden(true);
    tabBar_->setUserInteractionEnabled(true);
    if (auto parent = webView() ? webView()->superview() : nullptr) parent->addSubview(tabBar_);
}

ui::TabBar& UIControls::ensureTabBar() {
    if (!tabBar_) createTabBar({}, {});
    return *tabBar_;
}

void UIControls::showTabBar(const Arguments&, const Options&) {
    ui::TabBar& bar = ensureTabBar();
    double height = kDefaultTabBarHeight;
    bool atBottom = true;
    if (const foundation::Dictionary* tabSettings = barSettings("TabBarSettings")) {
        height = (*tabSettings)["height"].doubleValue();
        atBottom = (*tabSettings)["position"].stringValue() == "bottom";
    }
    bar.setHidden(false);
    if (!webView()) return;
    // The web view's frame, in the parent's coordinates the bars share with it.
    const ui::Rect frame = webView()->frame();
    originalWebViewBounds_ = frame;
    const double x = frame.origin.x, y = frame.origin.y, w = frame.size.width, h = frame.size.height;
    if (atBottom) {
        bar.setFrame({x, y + h - height, w, height});
        webView()->setFrame({x, y, w, h - height});
    } else {
        bar.setFrame({x, y, w, height});
        webView()->setFrame({x, y + height, w, h - height});
    }
}

void UIControls::hideTabBar(const Arguments&, const Options&) {
    ensureTabBar().setHidden(true);
    // Before any show there is nothing to give back: the web view keeps its frame.
    if (webView() && originalWebViewBounds_) webView()->setFrame(*originalWebViewBounds_);
}

void UIControls::createTabBarItem(const Arguments& arguments, const Options& options) {
    if (arguments.size() < 4) return;
    ensureTabBar();
    const std::string& name = arguments[0];
    if (!tabBarItems_.contains(name) && tabBarItems_.size() >= kMaximumTabBarItems) {
        if (webView())
            webView()->logAboutPage("the tab bar item " + name + " is not made: the bar keeps " +
                                    std::to_string(kMaximumTabBarItems) + " items at most");
        return;
    }
    const std::string& title = arguments[1];
    const std::string& image = arguments[2];
    const int tag = tagValue(arguments[3]);
    std::shared_ptr<ui::TabBarItem> item;
    if (auto system = image.empty() ? std::nullopt : systemItemNamed(image)) {
        item = std::make_shared<ui::TabBarItem>(*system, tag);
    } else {
        QLOG(this, "Creating with custom image and title");
        item = std::make_shared<ui::TabBarItem>(title, bundleImageNamed(image), tag);
    }
    if (const foundation::Value* badge = options.find("badge")) item->setBadgeValue(badge->stringValue());
    tabBarItems_[name] = std::move(item);
}

void UIControls::updateTabBarItem(const Arguments& arguments, const Options& options) {
    if (arguments.empty()) return;
    ensureTabBar();
    auto it = tabBarItems_.find(arguments[0]);
    if (it == tabBarItems_.end()) return;
    const foundation::Value* badge = options.find("badge");
    it->second->setBadgeValue(badge ? badge->stringValue() : "");
}

void UIControls::showTabBarItems(const Arguments& arguments, const Options& options) {
    if (arguments.empty()) return;
    ui::TabBar& bar = ensureTabBar();
    std::vector<std::shared_ptr<ui::TabBarItem>> items;
    for (const std::string& name : arguments)
        if (auto it = tabBarItems_.find(name); it != tabBarItems_.end()) items.push_back(it->second);
    const foundation::Value* animate = options.find("animate");
    bar.setItems(std::move(items), !animate || animate->boolValue());
}

void UIControls::selectTabBarItem(const Arguments& arguments, const Options&) {
    if (arguments.empty()) return;
    ui::TabBar& bar = ensureTabBar();
    auto it = tabBarItems_.find(arguments[0]);
    bar.setSelectedItem(it == tabBarItems_.end() ? nullptr : it->second);
}

void UIControls::tabBarDidSelectItem(ui::TabBar&, const std::shared_ptr<ui::TabBarItem>& item) {
    if (!item) return;
    writeJavascript(foundation::stringWithFormat("uicontrols.tabBarItemSelected(%d);", item->tag()));
}

// ---- Toolbar ----------------------------------------------------------------------------------

void UIControls::createToolBar(const Arguments&, const Options&) {
    double height = kDefaultToolBarHeight;
    ui::BarStyle style = ui::BarStyle::Default;
    // A `position` is not read: the toolbar always sits on top.
    if (const foundation::Dictionary* toolSettings = barSettings("ToolBarSettings")) {
        if (const foundation::Value* value = toolSettings->find("height")) height = value->doubleValue();
        style = barStyleNamed((*toolSettings)["style"].stringValue());
    }
    if (toolBar_) toolBar_->removeFromSuperview(); // one toolbar at a time
    const ui::Rect frame = webView() ? webView()->frame() : ui::Rect{};
    const double x = frame.origin.x, y = frame.origin.y, w = frame.size.width, h = frame.size.height;
    const ui::Rect barFrame{x, y, w, height};
    toolBar_ = std::make_shared<ui::Toolbar>(barFrame);
    toolBar_->sizeToFit();
    toolBar_->setFrame(barFrame);
    toolBar_->setHidden(false);
    toolBar_->setMultipleTouchEnabled(false);
    toolBar_->setAutoresizesSubviews(true);
    toolBar_->setUserInteractionEnabled(true);
    toolBar_->setBarStyle(style);
    if (!webView()) return;
    webView()->setFrame({x, y + height, w, h - height});
    if (auto parent = webView()->superview()) parent->addSubview(toolBar_);
}

void UIControls::setToolBarTitle(const Arguments& arguments, const Options&) {
    if (arguments.empty()) return;
    if (!toolBar_) createToolBar({}, {});
    if (toolBarTitle_) {
        toolBarTitle_->setTitle(arguments[0]);
    } else {
        std::weak_ptr<WebBridgeCommand> weak = weak_from_this();
        toolBarTitle_ = std::make_shared<ui::BarButtonItem>(
            arguments[0], ui::BarButtonItemStyle::Plain, [weak](const std::shared_ptr<ui::BarButtonItem>&) {
                if (auto self = std::static_pointer_cast<UIControls>(weak.lock())) self->toolBarTitleClicked();
            });
    }
    toolBar_->setItems({std::make_shared<ui::BarButtonItem>(ui::BarButtonSystemItem::FlexibleSpace), toolBarTitle_,
                        std::make_shared<ui::BarButtonItem>(ui::BarButtonSystemItem::FlexibleSpace)});
}

void UIControls::toolBarTitleClicked() { QLOG(this, "Toolbar clicked"); }

} // namespace quillan::bridge
