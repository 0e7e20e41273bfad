#pragma once
// Main thread only.
// Native bars around a module page's web view: a tab bar of named items that tells the page which
// one the user chose, and a toolbar on top with a centred title. Both sit in the web view's parent
// view, and the web view gives up the room they take. The geometry comes from the command's
// settings: `TabBarSettings` (`height`, `position` "bottom" or top) and `ToolBarSettings`
// (`height`, `style` "Default", "BlackOpaque" or "BlackTranslucent"). The bar keeps at most
// kMaximumTabBarItems items by name: a new name past them is refused, and the page's log says so.

#include "platform/ui/Bars.h"
#include "src/bridge/WebBridgeCommand.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace quillan::bridge {

class UIControls : public WebBridgeCommand, public ui::TabBarDelegate {
public:
    static constexpr std::size_t kMaximumTabBarItems = 16;

    using WebBridgeCommand::WebBridgeCommand;
    ~UIControls() override;

    // A new, hidden tab bar (replacing any earlier one).
    void createTabBar(const Arguments& arguments, const Options& options);
    // Shows the bar and shrinks the web view by its height, saving the web view's frame first.
    void showTabBar(const Arguments& arguments, const Options& options);
    // Hides the bar and gives the web view back the frame saved by the last show.
    void hideTabBar(const Arguments& arguments, const Options& options);
    // Name; title; image ("tabButton:<system item>" or a bundle picture); tag. Option `badge`.
    void createTabBarItem(const Arguments& arguments, const Options& options);
    // Name. Option `badge` (absent clears it).
    void updateTabBarItem(const Arguments& arguments, const Options& options);
    // Item names in bar order. Option `animate` (default true).
    void showTabBarItems(const Arguments& arguments, const Options& options);
    // Name.
    void selectTabBarItem(const Arguments& arguments, const Options& options);
    // A new toolbar on top (replacing any earlier one); the web view moves down by its height.
    void createToolBar(const Arguments& arguments, const Options& options);
    // Title, centred between flexible spaces.
    void setToolBarTitle(const Arguments& arguments, const Options& options);

    void tabBarDidSelectItem(ui::TabBar& tabBar, const std::shared_ptr<ui::TabBarItem>& item) override;
    void toolBarTitleClicked();

    std::shared_ptr<ui::TabBar> tabBar() const { return tabBar_; }
    const std::map<std::string, std::shared_ptr<ui::TabBarItem>, std::less<>>& tabBarItems() const {
        return tabBarItems_;
    }
    std::shared_ptr<ui::Toolbar> toolBar() const { return toolBar_; }
    std::shared_ptr<ui::BarButtonItem> toolBarTitle() const { return toolBarTitle_; }
    // The web view's frame saved by the last `showTabBar`; none before the first.
    const std::optional<ui::Rect>& originalWebViewBounds() const { return originalWebViewBounds_; }

    // The item a `tabButton:` text names ("tabButton:TopRated"), if it names one.
    static std::optional<ui::TabBarSystemItem> systemItemNamed(std::string_view image);
    // A picture of the app bundle by name; none when the name leads out of the bundle.
    static std::shared_ptr<ui::Image> bundleImageNamed(const std::string& name);

private:
    // The tab bar, made first when there is none.
    ui::TabBar& ensureTabBar();
    // The command's settings entry under `key`, when it is a dictionary.
    const foundation::Dictionary* barSettings(std::string_view key) const;

    std::shared_ptr<ui::TabBar> tabBar_;
    std::map<std::string, std::shared_ptr<ui::TabBarItem>, std::less<>> tabBarItems_;
    std::shared_ptr<ui::Toolbar> toolBar_;
    std::shared_ptr<ui::BarButtonItem> toolBarTitle_;
    std::optional<ui::Rect> originalWebViewBounds_;
};

} // namespace quillan::bridge
