// Native bars around a module page: the tab bar's geometry from the settings, the saved web view
// frame, items by name (system items, bundle pictures kept inside the bundle), badges, selection
// reported to the page; the toolbar on top with its style and title.
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/ui/UI.h"
#include "src/bridge/UIControls.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using namespace quillan;
using bridge::UIControls;
using foundation::Dictionary;
using foundation::Value;
using ui::Rect;
namespace fs = std::filesystem;

namespace {

// Gives each test a web view filling a 320×480 parent and controls without settings. Tests that
// need settings build new controls with make and assign them to the same member, so the helpers
// below look at the current ones.
class UIControlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        parent = std::make_shared<ui::View>(Rect{0, 0, 320, 480});
        web = std::make_shared<ui::WebView>(Rect{0, 0, 320, 480});
        // The web view needs its parent before any bar is made, because the bars are placed in the
        // web view's parent, beside the page.
        parent->addSubview(web);
        controls = make(std::nullopt);
    }
    std::shared_ptr<UIControls> make(std::optional<Dictionary> settings) {
        return std::make_shared<UIControls>(web, std::weak_ptr<bridge::WebBridgeDelegate>(), std::move(settings));
    }
    // Wraps one group of options under its key, the shape the controls expect: height 60 for the
    // tab bar becomes TabBarSettings holding height 60.
    static Dictionary settings(const char* key, Dictionary entry) {
        Dictionary out;
        out.set(key, Value(std::move(entry)));
        return out;
    }
    // Reads through the tab bar without a check, so call it only after something has made the bar.
    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (const auto& item : controls->tabBar()->items()) out.push_back(item->title());
        return out;
    }
    // Counts the tab bars and toolbars really on screen, so a replaced bar left behind in the
    // parent is noticed even when the controls no longer point to it.
    std::size_t barsInParent() const {
        std::size_t count = 0;
        for (const auto& view : parent->subviews())
            if (std::dynamic_pointer_cast<ui::TabBar>(view) || std::dynamic_pointer_cast<ui::Toolbar>(view)) ++count;
        return count;
    }

    std::shared_ptr<ui::View> parent;
    std::shared_ptr<ui::WebView> web;
    std::shared_ptr<UIControls> controls;
};

} // namespace

TEST_F(UIControlsTest, CreateTabBarMakesAHiddenBarInTheParent) {
    controls->createTabBar({}, {});
    auto bar = controls->tabBar();
    ASSERT_TRUE(bar);
    EXPECT_TRUE(bar->isHidden());
    EXPECT_EQ(bar->superview(), parent);
    EXPECT_EQ(bar->frame().size.height, 49);
    EXPECT_FALSE(bar->isMultipleTouchEnabled());
    EXPECT_TRUE(bar->isUserInteractionEnabled());
    // A hidden bar takes no room: only showing it shrinks the web view.
    EXPECT_EQ(web->frame(), (Rect{0, 0, 320, 480}));
    // A new bar replaces the old one on screen.
    controls->createTabBar({}, {});
    // The test still holds the old bar, so its address cannot be reused and differing pointers
    // prove that a new one was made.
    EXPECT_NE(controls->tabBar(), bar);
    EXPECT_EQ(bar->superview(), nullptr);
    EXPECT_EQ(barsInParent(), 1u);
}

TEST_F(UIControlsTest, ShowTabBarPlacesItFromTheSettings) {
    const struct {
        const char* name;
        std::optional<Dictionary> settings;
        Rect bar, webView;
    } cases[] = {
        {"none", std::nullopt, {0, 431, 320, 49}, {0, 0, 320, 431}},
        {"bottom", settings("TabBarSettings", Dictionary{{"height", Value(60)}, {"position", Value("bottom")}}),
         {0, 420, 320, 60}, {0, 0, 320, 420}},
        {"top", settings("TabBarSettings", Dictionary{{"height", Value(30)}, {"position", Value("top")}}),
         {0, 0, 320, 30}, {0, 30, 320, 450}},
        {"other position is top", settings("TabBarSettings", Dictionary{{"height", Value("40")}, {"position", Value("left")}}),
         {0, 0, 320, 40}, {0, 40, 320, 440}},
    };
    for (const auto& c : cases) {
        // The previous row left the web view shrunk, and the geometry is worked out from its
        // current frame.
        web->setFrame({0, 0, 320, 480});
        controls = make(c.settings);
        controls->showTabBar({}, {}); // makes the bar when there is none
        ASSERT_TRUE(controls->tabBar()) << c.name;
        EXPECT_FALSE(controls->tabBar()->isHidden()) << c.name;
        EXPECT_EQ(controls->tabBar()->frame(), c.bar) << c.name;
        EXPECT_EQ(web->frame(), c.webView) << c.name;
        // What is saved is the frame from before the bar took its share, which is what hiding goes
        // back to.
        EXPECT_EQ(controls->originalWebViewBounds(), (Rect{0, 0, 320, 480})) << c.name;
        // The parent outlives the row's controls, so the bar has to be taken out by hand or it
        // would stay on screen through the next row.
        controls->tabBar()->removeFromSuperview();
    }
}

TEST_F(UIControlsTest, EveryShowSavesTheFrameAndHideRestoresTheLastSave) {
    controls->showTabBar({}, {});
    controls->showTabBar({}, {});
    // Showing twice takes the height twice: 480 - 49 = 431, then 431 - 49 = 382. The second show
    // also saves 431 over the first save of 480.
    EXPECT_EQ(web->frame(), (Rect{0, 0, 320, 382}));
    EXPECT_EQ(controls->originalWebViewBounds(), (Rect{0, 0, 320, 431}));
    controls->hideTabBar({}, {});
    EXPECT_TRUE(controls->tabBar()->isHidden());
    // Hiding goes back one save only, so the web view ends at 431 and not at its first height of
    // 480.
    EXPECT_EQ(web->frame(), (Rect{0, 0, 320, 431}));
}

TEST_F(UIControlsTest, HideBeforeAnyShowLeavesTheWebViewAlone) {
    web->setFrame({0, 20, 320, 460});
    controls->hideTabBar({}, {});
    // Hiding makes a bar when there is none, and leaves it hidden.
    ASSERT_TRUE(controls->tabBar());
    EXPECT_TRUE(controls->tabBar()->isHidden());
    // With nothing saved there is no frame to restore. The odd starting frame would reveal a reset
    // to the full screen.
    EXPECT_EQ(web->frame(), (Rect{0, 20, 320, 460}));
    EXPECT_FALSE(controls->originalWebViewBounds());
}

TEST_F(UIControlsTest, SystemItemsCarryThePlatformTitles) {
    const struct {
        const char* image;
        ui::TabBarSystemItem item;
        const char* title;
    } cases[] = {
        {"tabButton:More", ui::TabBarSystemItem::More, "More"},
        {"tabButton:Favorites", ui::TabBarSystemItem::Favorites, "Favorites"},
        {"tabButton:Featured", ui::TabBarSystemItem::Featured, "Featured"},
        {"tabButton:TopRated", ui::TabBarSystemItem::TopRated, "Top Rated"},
        {"tabButton:Recents", ui::TabBarSystemItem::Recents, "Recents"},
        {"tabButton:Contacts", ui::TabBarSystemItem::Contacts, "Contacts"},
        {"tabButton:History", ui::TabBarSystemItem::History, "History"},
        {"tabButton:Bookmarks", ui::TabBarSystemItem::Bookmarks, "Bookmarks"},
        {"tabButton:Search", ui::TabBarSystemItem::Search, "Search"},
        {"tabButton:Downloads", ui::TabBarSystemItem::Downloads, "Downloads"},
        {"tabButton:MostRecent", ui::TabBarSystemItem::MostRecent, "Most Recent"},
        {"tabButton:MostViewed", ui::TabBarSystemItem::MostViewed, "Most Viewed"},
    };
    int tag = 0;
    for (const auto& c : cases) {
        // The arguments are name, title, image and tag, all as text. The image text doubles as the
        // name here to keep the rows apart. A system item takes its title from the platform, so
        // the one given must not appear.
        controls->createTabBarItem({c.image, "Ignored title", c.image, std::to_string(++tag)}, {});
        auto item = controls->tabBarItems().at(c.image);
        // Fatal, because the next line reads the optional and must not do so when it is empty.
        ASSERT_TRUE(item->systemItem()) << c.image;
        EXPECT_EQ(*item->systemItem(), c.item) << c.image;
        EXPECT_EQ(item->title(), c.title);
        EXPECT_EQ(item->tag(), tag);
    }
    EXPECT_EQ(controls->tabBarItems().size(), 12u);
}

TEST_F(UIControlsTest, CustomItemsTakeTitleAndABundlePictureOnly) {
    // The bundle is a folder inside root, so secret.png lies one step above it, within reach of a
    // path with "..".
    const fs::path root = fs::path(foundation::temporaryDirectory()) / "uicontrols-bundle";
    const fs::path bundle = root / "bundle";
    fs::create_directories(bundle / "tabs");
    auto png = ui::Image::filled(30, 30, 0, 128, 255)->pngRepresentation();
    ASSERT_TRUE(png);
    // Both files hold the same valid picture, so when secret.png gives no image the reason is its
    // place and not its content.
    for (const fs::path& file : {bundle / "tabs" / "walks.png", root / "secret.png"})
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png->data()),
                                                    static_cast<std::streamsize>(png->size()));
    std::error_code ec;
    // With an error code, a system that cannot make links does not throw. The link.png row then
    // still passes, since a missing file gives no image either.
    fs::create_symlink(root / "secret.png", bundle / "tabs" / "link.png", ec);
    const std::string previousBundle = foundation::bundleDirectory();
    foundation::setBundleDirectory(bundle.string());
    // Named pictures are cached for the whole process, so one loaded under another bundle could
    // otherwise answer for this one.
    ui::Image::clearNamedImageCache();

    const struct {
        const char* image;
        bool hasImage;
    } cases[] = {{"tabs/walks.png", true}, {"/tabs/walks.png", true}, {"tabs/walks", true}, {"", false},
                 {"tabButton:Nothing", false}, {"../secret.png", false}, {"tabs/../../secret", false},
                 {"tabs/link.png", false}, {"/../secret.png", false}, {"tabs/missing.png", false}};
    for (const auto& c : cases) {
        foundation::LogCapture log;
        // The name is the same in each row, so each call replaces the item stored by the one
        // before.
        controls->createTabBarItem({"walks", "Walks", c.image, "3"}, Dictionary{{"badge", Value("2")}});
        auto item = controls->tabBarItems().at("walks");
        EXPECT_TRUE(log.contains("Creating with custom image and title")) << c.image;
        EXPECT_FALSE(item->systemItem()) << c.image;
        EXPECT_EQ(item->title(), "Walks");
        EXPECT_EQ(item->tag(), 3);
        EXPECT_EQ(item->badgeValue(), "2");
        EXPECT_EQ(item->image() != nullptr, c.hasImage) << c.image;
    }
    // The bundle directory belongs to the process, so later tests need the old one back. The loop
    // uses only non-fatal checks, so a row that fails one still gets here.
    foundation::setBundleDirectory(previousBundle);
    ui::Image::clearNamedImageCache();
    fs::remove_all(root);
}

TEST_F(UIControlsTest, BadgesAreSetAndCleared) {
    controls->createTabBarItem({"news", "News", "", "1"}, {});
    auto item = controls->tabBarItems().at("news");
    EXPECT_EQ(item->badgeValue(), "");
    controls->updateTabBarItem({"news"}, Dictionary{{"badge", Value("5")}});
    EXPECT_EQ(item->badgeValue(), "5");
    // An update without a badge option clears the badge; it does not leave the old one standing.
    controls->updateTabBarItem({"news"}, {});
    EXPECT_EQ(item->badgeValue(), "");
    // A name that was never created is passed over without an error.
    controls->updateTabBarItem({"nobody"}, Dictionary{{"badge", Value("5")}});
    // A name made again replaces the stored item.
    controls->createTabBarItem({"news", "Latest", "", "9"}, {});
    // The test's own pointer keeps the first item alive, so this compares two separate objects.
    EXPECT_NE(controls->tabBarItems().at("news"), item);
}

TEST_F(UIControlsTest, ItemsShowInOrderSkippingUnknownNamesAnimatedByDefault) {
    controls->createTabBarItem({"a", "Alpha", "", "1"}, {});
    controls->createTabBarItem({"b", "Beta", "", "2"}, {});
    controls->createTabBarItem({"c", "", "tabButton:Search", "3"}, {});
    // No tab bar was created before this, so the call has to make one. The order follows the
    // arguments, not the order of creation, and "ghost" leaves no gap.
    controls->showTabBarItems({"c", "ghost", "a"}, {});
    EXPECT_EQ(titles(), (std::vector<std::string>{"Search", "Alpha"}));
    // The call above gave no animate option, so this is the default.
    EXPECT_TRUE(controls->tabBar()->itemsChangeAnimated());
    const struct {
        const char* animate;
        bool animated;
    } cases[] = {{"false", false}, {"true", true}, {"0", false}, {"1", true}};
    for (const auto& c : cases) {
        controls->showTabBarItems({"b"}, Dictionary{{"animate", Value(c.animate)}});
        EXPECT_EQ(controls->tabBar()->itemsChangeAnimated(), c.animated) << c.animate;
    }
    // Each call replaces the whole list: after four calls with "b" there is one Beta, and the
    // earlier items are gone.
    EXPECT_EQ(titles(), (std::vector<std::string>{"Beta"}));
}

TEST_F(UIControlsTest, SelectionComesFromThePageAndGoesBackToIt) {
    controls->createTabBarItem({"one", "One", "", "1"}, {});
    controls->createTabBarItem({"seven", "Seven", "", "7"}, {});
    controls->showTabBarItems({"one", "seven"}, {});
    controls->selectTabBarItem({"one"}, {});
    EXPECT_EQ(controls->tabBar()->selectedItem(), controls->tabBarItems().at("one"));
    // An unknown name clears the selection, where showTabBarItems would just skip it.
    controls->selectTabBarItem({"ghost"}, {});
    EXPECT_EQ(controls->tabBar()->selectedItem(), nullptr);
    EXPECT_TRUE(web->evaluatedScripts().empty()) << "selecting from the page reports nothing";
    // Only a tap by the user is reported. Index 1 is the item "seven", and the page receives its
    // tag 7, not its index, so tags have to tell the items apart.
    controls->tabBar()->tapItemAtIndex(1);
    ASSERT_EQ(web->evaluatedScripts().size(), 1u);
    EXPECT_EQ(web->evaluatedScripts()[0], "uicontrols.tabBarItemSelected(7);");
    EXPECT_EQ(controls->tabBar()->selectedItem(), controls->tabBarItems().at("seven"));
}

TEST_F(UIControlsTest, ToolBarSitsOnTopWithItsHeightAndStyle) {
    const struct {
        const char* name;
        std::optional<Dictionary> settings;
        double height;
        ui::BarStyle style;
    } cases[] = {
        {"none", std::nullopt, 39, ui::BarStyle::Default},
        {"opaque", settings("ToolBarSettings", Dictionary{{"height", Value(50)}, {"style", Value("BlackOpaque")}}), 50,
         ui::BarStyle::BlackOpaque},
        {"translucent", settings("ToolBarSettings", Dictionary{{"style", Value("BlackTranslucent")}}), 39,
         ui::BarStyle::BlackTranslucent},
        {"unknown style, position ignored",
         settings("ToolBarSettings", Dictionary{{"style", Value("Pink")}, {"position", Value("bottom")}}), 39,
         ui::BarStyle::Default},
    };
    for (const auto& c : cases) {
        web->setFrame({0, 0, 320, 480});
        controls = make(c.settings);
        controls->createToolBar({}, {});
        auto bar = controls->toolBar();
        ASSERT_TRUE(bar) << c.name;
        EXPECT_EQ(bar->frame(), (Rect{0, 0, 320, c.height})) << c.name;
        EXPECT_EQ(bar->barStyle(), c.style) << c.name;
        EXPECT_FALSE(bar->isHidden());
        EXPECT_EQ(bar->superview(), parent);
        // The page gives up exactly the bar's height from its top: with height 50 it starts at 50
        // and is 430 high.
        EXPECT_EQ(web->frame(), (Rect{0, c.height, 320, 480 - c.height})) << c.name;
        bar->removeFromSuperview();
    }
}

TEST_F(UIControlsTest, TitleSitsBetweenFlexibleSpacesAndIsReused) {
    controls->setToolBarTitle({"Harbour Guide"}, {}); // makes the toolbar
    auto bar = controls->toolBar();
    ASSERT_TRUE(bar);
    EXPECT_EQ(web->frame(), (Rect{0, 39, 320, 441}));
    ASSERT_EQ(bar->items().size(), 3u);
    // Equal flexible spaces on both sides are what keep the title in the middle, whatever its
    // length.
    EXPECT_EQ(bar->items()[0]->systemItem(), ui::BarButtonSystemItem::FlexibleSpace);
    EXPECT_EQ(bar->items()[2]->systemItem(), ui::BarButtonSystemItem::FlexibleSpace);
    auto title = controls->toolBarTitle();
    EXPECT_EQ(bar->items()[1], title);
    EXPECT_EQ(title->title(), "Harbour Guide");
    EXPECT_EQ(title->style(), ui::BarButtonItemStyle::Plain);
    controls->setToolBarTitle({"Walks"}, {});
    EXPECT_EQ(controls->toolBar(), bar);
    // The second title changes the existing item in place, so pointers to the bar and its title
    // stay valid.
    EXPECT_EQ(controls->toolBarTitle(), title);
    EXPECT_EQ(title->title(), "Walks");
    foundation::LogCapture log;
    // Tapping the title is only logged; unlike a tab bar tap, it sends the page nothing.
    title->tap();
    EXPECT_TRUE(log.contains("Toolbar clicked")) << log.text();
    EXPECT_TRUE(web->evaluatedScripts().empty());
}

TEST_F(UIControlsTest, TabBarBelowAToolBarKeepsTheWebViewBetweenThem) {
    controls->createToolBar({}, {});
    controls->showTabBar({}, {});
    // The tab bar is placed by the parent's height, 480 - 49 = 431, and not by the web view that
    // the toolbar has already moved down. The web view keeps its top at 39 and is left with 480 -
    // 39 - 49 = 392.
    EXPECT_EQ(controls->tabBar()->frame(), (Rect{0, 431, 320, 49}));
    EXPECT_EQ(web->frame(), (Rect{0, 39, 320, 392}));
    controls->hideTabBar({}, {});
    // The toolbar came first, so the frame saved by showTabBar already leaves room for it, and
    // hiding the tab bar does not slide the page under the toolbar.
    EXPECT_EQ(web->frame(), (Rect{0, 39, 320, 441}));
}

TEST_F(UIControlsTest, CallsWithoutTheirArgumentsDoNothing) {
    // Three arguments are one too few: without the tag no item is made.
    controls->createTabBarItem({"name", "title", "tabButton:Search"}, {});
    controls->updateTabBarItem({}, Dictionary{{"badge", Value("1")}});
    controls->showTabBarItems({}, {});
    controls->selectTabBarItem({}, {});
    controls->setToolBarTitle({}, {});
    EXPECT_TRUE(controls->tabBarItems().empty());
    // The calls return before they make a bar. Calls that do have their arguments create one when
    // it is missing, so a check placed too late would show up here.
    EXPECT_FALSE(controls->tabBar());
    EXPECT_FALSE(controls->toolBar());
    EXPECT_EQ(web->frame(), (Rect{0, 0, 320, 480}));
    EXPECT_EQ(barsInParent(), 0u);
}

TEST(Bars, FitTheirOwnHeights) {
    // Only the height is the bar's own: the offered width 300 is kept and the offered height 10 is
    // ignored.
    EXPECT_EQ(ui::TabBar().sizeThatFits({300, 10}), (ui::Size{300, 49}));
    EXPECT_EQ(ui::Toolbar().sizeThatFits({300, 10}), (ui::Size{300, 44}));
    auto toolbar = std::make_shared<ui::Toolbar>(Rect{0, 0, 200, 39});
    // The toolbar's natural height is 44, so sizing it to fit undoes a 39 set through the frame.
    // UIControls gives its toolbar 39 by default, and that height lasts only while nothing calls
    // sizeToFit on it.
    toolbar->sizeToFit();
    EXPECT_EQ(toolbar->frame(), (Rect{0, 0, 200, 44}));
}
