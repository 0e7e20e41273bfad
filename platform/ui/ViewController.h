#pragma once
// Main thread only.
// Controllers: view loading, appear/disappear, orientation and rotation, modal presentation,
// and the two containers screens live in: the navigation controller and the tab bar
// controller with its "More" list.

#include "platform/ui/Bars.h"
#include "platform/ui/LoadOutcome.h"
#include "platform/ui/View.h"

#include <memory>
#include <string>
#include <vector>

namespace quillan::ui {

class NavigationController;
class TabBarController;
class TableView;

class ViewController : public Responder {
public:
    ViewController();
    // The platform's initWithNibName:bundle: (there are no interface files here).
    ViewController(const std::string& nibName, const std::string& bundle);
    ~ViewController() override;

    // The view, loaded on first use: loadView, then viewDidLoad.
    std::shared_ptr<View> view();
    void setView(std::shared_ptr<View> view);
    bool isViewLoaded() const { return view_ != nullptr; }
    virtual void loadView();
    virtual void viewDidLoad() {}
    virtual void viewDidUnload() {}
    virtual void viewWillAppear(bool /*animated*/) {}
    virtual void viewDidAppear(bool /*animated*/) {}
    virtual void viewWillDisappear(bool /*animated*/) {}
    virtual void viewDidDisappear(bool /*animated*/) {}
    // Default: a loaded view that is not in a window is unloaded (viewDidUnload follows).
    virtual void didReceiveMemoryWarning();
    bool isVisible() const { return appearance_ == Appearance::Appeared || appearance_ == Appearance::Appearing; }

    // Title: also the navigation item's and the tab-bar item's.
    const std::string& title() const { return title_; }
    virtual void setTitle(const std::string& title);
    std::shared_ptr<NavigationItem> navigationItem();
    std::shared_ptr<TabBarItem> tabBarItem();
    void setTabBarItem(std::shared_ptr<TabBarItem> item) { tabBarItem_ = std::move(item); }
    bool hidesBottomBarWhenPushed() const { return hidesBottomBar_; }
    void setHidesBottomBarWhenPushed(bool on) { hidesBottomBar_ = on; }
    const std::vector<std::shared_ptr<BarButtonItem>>& toolbarItems() const { return toolbarItems_; }
    void setToolbarItems(std::vector<std::shared_ptr<BarButtonItem>> items) { toolbarItems_ = std::move(items); }
    bool isEditing() const { return editing_; }
    virtual void setEditing(bool editing, bool animated);
    std::shared_ptr<BarButtonItem> editButtonItem();
    bool wantsFullScreenLayout() const { return fullScreenLayout_; }
    void setWantsFullScreenLayout(bool on) { fullScreenLayout_ = on; }

    // Orientation: 1 portrait, 2 upside down, 3 and 4 landscape.
    int interfaceOrientation() const { return orientation_; }
    // Default: portrait only.
    virtual bool shouldAutorotateToInterfaceOrientation(int orientation) { return orientation == 1; }
    virtual void willRotateToInterfaceOrientation(int /*orientation*/, double /*duration*/) {}
    virtual void willAnimateRotationToInterfaceOrientation(int /*orientation*/, double /*duration*/) {}
    virtual void didRotateFromInterfaceOrientation(int /*fromOrientation*/) {}
    // The system turning the interface: when the controller agrees, the rotation callbacks run
    // for it, its visible children and its modal controller. Returns whether it turned.
    bool rotateToInterfaceOrientation(int orientation, double duration = 0.3);

    // Containment.
    std::shared_ptr<ViewController> parentViewController() const;
    std::shared_ptr<NavigationController> navigationController() const;
    std::shared_ptr<TabBarController> tabBarController() const;

    // Modal presentation: the presented controller's view covers the window; the presenter's
    // visible content disappears and reappears on dismissal.
    void presentModalViewController(const std::shared_ptr<ViewController>& controller, bool animated);
    // On the presented controller or its presenter: the top-most modal is dismissed.
    void dismissModalViewControllerAnimated(bool animated);
    std::shared_ptr<ViewController> modalViewController() const { return modal_; }
    // The controller that presented this one (when presented).
    std::shared_ptr<ViewController> presentingViewController() const { return presenting_.lock(); }
    int modalPresentationStyle() const { return modalPresentationStyle_; }
    void setModalPresentationStyle(int style) { modalPresentationStyle_ = style; }
    int modalTransitionStyle() const { return modalTransitionStyle_; }
    void setModalTransitionStyle(int style) { modalTransitionStyle_ = style; }

    std::shared_ptr<Responder> nextResponder() const override;

    // Appearance driven by containers and windows. Safe to repeat: a visible controller does
    // not appear twice.
    void beginAppearance(bool appearing, bool animated);
    void endAppearance(bool animated);
    // The children that appear with this controller (navigation top, selected tab).
    virtual std::vector<std::shared_ptr<ViewController>> visibleChildren() const { return {}; }

    // The screen tree: one line for the controller ("Class title=..."), then its view's tree.
    std::string treeText(int indent = 0);
    virtual std::string describeController() const;
    // What became of what the screen loads (or last sent), said where that ends. Every screen
    // says it: the default, "unreported", is a fault wherever it is read.
    virtual LoadOutcome loadOutcome() const { return LoadOutcome::unreported(); }

protected:
    void setParentViewController(const std::shared_ptr<ViewController>& parent) { parent_ = parent; }
    friend class NavigationController;
    friend class TabBarController;
    friend class View;
    friend class Window;
    // Called by the controller's view when it enters or leaves a window with no container
    // around it (the platform's top-level controllers).
    void viewMovedToWindow(bool inWindow);

private:
    enum class Appearance { Disappeared, Appearing, Appeared, Disappearing };
    std::shared_ptr<View> view_;
    std::string title_;
    std::shared_ptr<NavigationItem> navigationItem_;
    std::shared_ptr<TabBarItem> tabBarItem_;
    std::vector<std::shared_ptr<BarButtonItem>> toolbarItems_;
    std::shared_ptr<BarButtonItem> editButtonItem_;
    bool hidesBottomBar_ = false;
    bool editing_ = false;
    bool fullScreenLayout_ = false;
    int orientation_;
    std::weak_ptr<ViewController> parent_;
    std::shared_ptr<ViewController> modal_;
    std::weak_ptr<ViewController> presenting_;
    int modalPresentationStyle_ = 0;
    int modalTransitionStyle_ = 0;
    Appearance appearance_ = Appearance::Disappeared;
    bool loadingView_ = false;
    std::weak_ptr<TabBarController> tabOwner_;
};

// Turns the whole interface (device, status bar, every window's top-level controllers).
void rotateInterfaceToOrientation(int orientation, double duration = 0.3);

class NavigationControllerDelegate {
public:
    virtual ~NavigationControllerDelegate() = default;
    virtual void navigationControllerWillShowViewController(NavigationController&, const std::shared_ptr<ViewController>&,
                                                            bool /*animated*/) {}
    virtual void navigationControllerDidShowViewController(NavigationController&, const std::shared_ptr<ViewController>&,
                                                           bool /*animated*/) {}
};

// A stack of controllers under a navigation bar (44 points high) with an optional toolbar.
class NavigationController : public ViewController {
public:
    NavigationController();
    // The root's parent link is made when the stack is first used; `create` makes it at once
    // (so the root finds its navigation controller before any view is loaded).
    explicit NavigationController(const std::shared_ptr<ViewController>& root);
    static std::shared_ptr<NavigationController> create(const std::shared_ptr<ViewController>& root);

    const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return stack_; }
    void setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers, bool animated = false);
    std::shared_ptr<ViewController> topViewController() const;
    // The top controller, or the modal controller it presents.
    std::shared_ptr<ViewController> visibleViewController() const;
    void pushViewController(const std::shared_ptr<ViewController>& controller, bool animated);
    std::shared_ptr<ViewController> popViewControllerAnimated(bool animated);
    std::vector<std::shared_ptr<ViewController>> popToRootViewControllerAnimated(bool animated);
    std::vector<std::shared_ptr<ViewController>> popToViewController(const std::shared_ptr<ViewController>& c,
                                                                     bool animated);

    std::shared_ptr<NavigationBar> navigationBar();
    bool isNavigationBarHidden() const { return barHidden_; }
    void setNavigationBarHidden(bool hidden, bool animated = false);
    std::shared_ptr<Toolbar> toolbar();
    bool isToolbarHidden() const { return toolbarHidden_; }
    void setToolbarHidden(bool hidden, bool animated = false);
    std::shared_ptr<NavigationControllerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<NavigationControllerDelegate> d) { delegate_ = std::move(d); }

    // Test: the user taps the bar's back button (pops, animated).
    void tapBackButton();

    void loadView() override;
    bool shouldAutorotateToInterfaceOrientation(int orientation) override;
    std::vector<std::shared_ptr<ViewController>> visibleChildren() const override;
    std::string describeController() const override;
    // The top controller's (a stack with none has nothing to load).
    LoadOutcome loadOutcome() const override;

private:
    void layoutContent();
    void showTop(const std::shared_ptr<ViewController>& old, bool animated);
    std::vector<std::shared_ptr<ViewController>> stack_;
    std::shared_ptr<NavigationBar> bar_;
    std::shared_ptr<Toolbar> toolbar_;
    std::shared_ptr<View> content_;
    std::weak_ptr<ViewController> shown_;
    bool barHidden_ = false;
    bool toolbarHidden_ = true;
    std::weak_ptr<NavigationControllerDelegate> delegate_;
};

class TabBarControllerDelegate {
public:
    virtual ~TabBarControllerDelegate() = default;
    // Whether the tab may be selected (default yes).
    virtual bool tabBarControllerShouldSelectViewController(TabBarController&, const std::shared_ptr<ViewController>&) {
        return true;
    }
    virtual void tabBarControllerDidSelectViewController(TabBarController&, const std::shared_ptr<ViewController>&) {}
    virtual void tabBarControllerWillBeginCustomizingViewControllers(TabBarController&,
                                                                     const std::vector<std::shared_ptr<ViewController>>&) {}
    virtual void tabBarControllerWillEndCustomizingViewControllers(TabBarController&,
                                                                   const std::vector<std::shared_ptr<ViewController>>&,
                                                                   bool /*changed*/) {}
    virtual void tabBarControllerDidEndCustomizingViewControllers(TabBarController&,
                                                                  const std::vector<std::shared_ptr<ViewController>>&,
                                                                  bool /*changed*/) {}
};

// Tabs along a 49-point bar. With more than five controllers the bar shows the first four and
// a "More" item whose list (a navigation controller, `moreNavigationController`) holds the
// rest; a controller chosen there is pushed onto the More list. Reordering is done with
// `moveViewController` (the platform's customizing editor), which tells the delegate.
class TabBarController : public ViewController {
public:
    static constexpr std::size_t kMaxVisibleTabs = 5;
    TabBarController();

    const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return controllers_; }
    void setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers, bool animated = false);
    std::vector<std::shared_ptr<ViewController>> customizableViewControllers() const { return customizable_; }
    void setCustomizableViewControllers(std::vector<std::shared_ptr<ViewController>> c) { customizable_ = std::move(c); }
    // The selected controller (may be the More list).
    std::shared_ptr<ViewController> selectedViewController() const { return selected_.lock(); }
    void setSelectedViewController(const std::shared_ptr<ViewController>& controller);
    // Index into viewControllers; the More list selected gives kMoreIndex.
    static constexpr std::size_t kMoreIndex = static_cast<std::size_t>(-1);
    std::size_t selectedIndex() const;
    void setSelectedIndex(std::size_t index);
    std::shared_ptr<TabBar> tabBar();
    std::shared_ptr<NavigationController> moreNavigationController();
    // The controllers listed in the More list (beyond the first four).
    std::vector<std::shared_ptr<ViewController>> moreViewControllers() const;
    std::shared_ptr<TabBarControllerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<TabBarControllerDelegate> d) { delegate_ = std::move(d); }

    // Test: the user taps the tab-bar item at the index of the bar (the More item is the last
    // of five when present). Asks the delegate, selects, tells the delegate.
    void tapTab(std::size_t barIndex);
    // Test: in the More list, the user chooses a controller (pushed onto the More list).
    void selectInMoreList(std::size_t moreIndex);
    // Test: the user's customizing editor moves a controller from one position to another;
    // delegate hears will-begin, will-end and did-end with changed = true.
    void moveViewController(std::size_t from, std::size_t to);

    void loadView() override;
    bool shouldAutorotateToInterfaceOrientation(int orientation) override;
    std::vector<std::shared_ptr<ViewController>> visibleChildren() const override;
    std::string describeController() const override;
    // The selected controller's.
    LoadOutcome loadOutcome() const override;
    // Hides the bar while the selected navigation stack's top asks for it (containers call it).
    void updateBottomBar();

private:
    void rebuildBar();
    void showSelected(const std::shared_ptr<ViewController>& old);
    std::vector<std::shared_ptr<ViewController>> controllers_;
    std::vector<std::shared_ptr<ViewController>> customizable_;
    std::weak_ptr<ViewController> selected_;
    std::shared_ptr<TabBar> tabBar_;
    std::shared_ptr<View> content_;
    std::shared_ptr<NavigationController> more_;
    std::shared_ptr<TabBarItem> moreItem_;
    std::weak_ptr<TabBarControllerDelegate> delegate_;
};

} // namespace quillan::ui
