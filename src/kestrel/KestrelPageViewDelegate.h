#pragma once
// Counts page views of a navigation or tab-bar controller: a proxy put in front of the
// controller's delegate forwards every message to the delegate it replaced and counts a page
// view once a screen has been shown or a tab selected. Main thread only.

#include "platform/ui/ViewController.h"

#include <memory>

namespace quillan::kestrel {

class KestrelSession;

class KestrelPageViewDelegate : public ui::NavigationControllerDelegate, public ui::TabBarControllerDelegate {
public:
    // Puts a proxy in front of the controller's delegate and answers it (the controller only
    // holds it weakly: the caller keeps it). Nothing for other controllers.
    static std::shared_ptr<KestrelPageViewDelegate> createDelegateOnTarget(const std::shared_ptr<ui::ViewController>& target);

    KestrelPageViewDelegate(std::shared_ptr<KestrelSession> session,
                            std::shared_ptr<ui::NavigationControllerDelegate> navigationDelegate,
                            std::shared_ptr<ui::TabBarControllerDelegate> tabBarDelegate);

    // The session current when the proxy was made. Counts go to the session current at the
    // time of the view: the first one is saved away once a new session starts.
    std::shared_ptr<KestrelSession> session() const { return session_; }
    std::shared_ptr<ui::NavigationControllerDelegate> navigationDelegate() const { return navigationDelegate_; }
    std::shared_ptr<ui::TabBarControllerDelegate> tabBarDelegate() const { return tabBarDelegate_; }

    void navigationControllerWillShowViewController(ui::NavigationController& controller,
                                                    const std::shared_ptr<ui::ViewController>& viewController,
                                                    bool animated) override;
    void navigationControllerDidShowViewController(ui::NavigationController& controller,
                                                   const std::shared_ptr<ui::ViewController>& viewController,
                                                   bool animated) override;
    bool tabBarControllerShouldSelectViewController(ui::TabBarController& controller,
                                                    const std::shared_ptr<ui::ViewController>& viewController) override;
    void tabBarControllerDidSelectViewController(ui::TabBarController& controller,
                                                 const std::shared_ptr<ui::ViewController>& viewController) override;
    void tabBarControllerWillBeginCustomizingViewControllers(
        ui::TabBarController& controller, const std::vector<std::shared_ptr<ui::ViewController>>& viewControllers) override;
    void tabBarControllerWillEndCustomizingViewControllers(
        ui::TabBarController& controller, const std::vector<std::shared_ptr<ui::ViewController>>& viewControllers,
        bool changed) override;
    void tabBarControllerDidEndCustomizingViewControllers(
        ui::TabBarController& controller, const std::vector<std::shared_ptr<ui::ViewController>>& viewControllers,
        bool changed) override;

private:
    void countPageView();

    std::shared_ptr<ui::NavigationControllerDelegate> navigationDelegate_;
    std::shared_ptr<ui::TabBarControllerDelegate> tabBarDelegate_;
    std::shared_ptr<KestrelSession> session_;
};

} // namespace quillan::kestrel
