/*
 * Puts a proxy in front of a navigation or tab bar controller's delegate so that page views can be
 * counted without the app's own delegate losing its callbacks. The factory reads the present
 * delegate, wraps it and installs the proxy in its place. Each controller callback then runs
 * inside guardedCall, logs, and forwards its arguments unchanged to the wrapped delegate if there
 * is one. Only the two callbacks that report a finished change, a controller shown or a tab
 * selected, go on to count a page view.
 */
#include "src/kestrel/KestrelPageViewDelegate.h"

#include "src/kestrel/KestrelSession.h"
#include "src/kestrel/KestrelUtil.h"

namespace quillan::kestrel {

namespace {

const char* name(const ui::ViewController& controller) { return controller.title().c_str(); }

// Joins the titles for the log: controllers titled A and B give "(A, B)", an empty list gives
// "()". The size is still 1 while only the bracket is there, which keeps a comma from preceding
// the first title. A null controller contributes an empty title.
std::string titles(const std::vector<std::shared_ptr<ui::ViewController>>& controllers) {
    std::string out = "(";
    for (const auto& c : controllers) out += (out.size() > 1 ? ", " : "") + (c ? c->title() : std::string());
    return out + ")";
}

} // namespace

// The old delegate is read before setDelegate replaces it; in the other order the proxy would wrap
// itself and forward without end. Call it once per target, since wrapping a proxy in a second one
// makes both count the same page. A null target, or a controller of another kind, is left
// untouched and gives nullptr.
std::shared_ptr<KestrelPageViewDelegate> KestrelPageViewDelegate::createDelegateOnTarget(
    const std::shared_ptr<ui::ViewController>& target) {
    if (auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(target)) {
        auto proxy = std::make_shared<KestrelPageViewDelegate>(KestrelSession::currentSession(), navigation->delegate(),
                                                               nullptr);
        navigation->setDelegate(proxy);
        return proxy;
    }
    if (auto tabs = std::dynamic_pointer_cast<ui::TabBarController>(target)) {
        auto proxy = std::make_shared<KestrelPageViewDelegate>(KestrelSession::currentSession(), nullptr, tabs->delegate());
        tabs->setDelegate(proxy);
        return proxy;
    }
    return nullptr;
}

KestrelPageViewDelegate::KestrelPageViewDelegate(std::shared_ptr<KestrelSession> session,
                                                 std::shared_ptr<ui::NavigationControllerDelegate> navigationDelegate,
                                                 std::shared_ptr<ui::TabBarControllerDelegate> tabBarDelegate)
    : navigationDelegate_(std::move(navigationDelegate)), tabBarDelegate_(std::move(tabBarDelegate)),
      session_(std::move(session)) {
    // The factory fills at most one of the two delegates, so the log shows whichever is set, or
    // null when the controller had none.
    KESTREL_DEBUG("Kestrel: KestrelPageViewDelegate session[%p] delegate[%p] created", static_cast<void*>(session_.get()),
                  navigationDelegate_ ? static_cast<void*>(navigationDelegate_.get())
                                      : static_cast<void*>(tabBarDelegate_.get()));
}

void KestrelPageViewDelegate::countPageView() {
    // The session is looked up at each count rather than taken from session_, so a proxy that
    // outlives the session it was made with still counts towards the current one. With no current
    // session the view is not counted.
    auto current = KestrelSession::currentSession();
    if (!current) return;
    current->maybeIncrementPageView();
    KESTREL_DEBUG("Kestrel: pageViewCount[%d]", current->pageViewCount());
}

// Forwards only: the matching did-show callback does the counting, so one transition is not
// counted twice.
void KestrelPageViewDelegate::navigationControllerWillShowViewController(
    ui::NavigationController& controller, const std::shared_ptr<ui::ViewController>& viewController, bool animated) {
    guardedCall([&] {
        KESTREL_DEBUG("Kestrel: KestrelPageViewDelegate [%s] [%s] [%d]", name(controller),
                      viewController ? name(*viewController) : "", animated);
        if (navigationDelegate_)
            navigationDelegate_->navigationControllerWillShowViewController(controller, viewController, animated);
    });
}

void KestrelPageViewDelegate::navigationControllerDidShowViewController(
    ui::NavigationController& controller, const std::shared_ptr<ui::ViewController>& viewController, bool animated) {
    guardedCall([&] {
        KESTREL_DEBUG("Kestrel: KestrelPageViewDelegate [%s] [%s] [%d]", name(controller),
                      viewController ? name(*viewController) : "", animated);
        // The wrapped delegate runs before the count, so an exception thrown by it leaves the
        // lambda with the page uncounted.
        if (navigationDelegate_)
            navigationDelegate_->navigationControllerDidShowViewController(controller, viewController, animated);
        KESTREL_DEBUG("Kestrel: Navigation View [%s]", viewController ? name(*viewController) : "");
        countPageView();
    });
}

bool KestrelPageViewDelegate::tabBarControllerShouldSelectViewController(
    ui::TabBarController& controller, const std::shared_ptr<ui::ViewController>& viewController) {
    // Without a wrapped delegate the answer stays true and the tab may be selected. The lambda
    // captures by reference, so an answer given by the wrapped delegate is the one returned.
    // Nothing is counted yet, because the selection can still be refused.
    bool answer = true;
    guardedCall([&] {
        KESTREL_DEBUG("Kestrel: KestrelPageViewDelegate [%s] [%s]", name(controller),
                      viewController ? name(*viewController) : "");
        if (tabBarDelegate_) answer = tabBarDelegate_->tabBarControllerShouldSelectViewController(controller, viewController);
    });
    return answer;
}

void KestrelPageViewDelegate::tabBarControllerDidSelectViewController(
    ui::TabBarController& controller, const std::shared_ptr<ui::ViewController>& viewController) {
    guardedCall([&] {
        KESTREL_DEBUG("Kestrel: KestrelPageViewDelegate [%s] [%s]", name(controller),
                      viewController ? name(*viewController) : "");
        if (tabBarDelegate_) tabBarDelegate_->tabBarControllerDidSelectViewController(controller, viewController);
        // Reached once the tab is selected, so a selection refused earlier adds no page view.
        countPageView();
    });
}

// Rearranging tabs shows no new page, so this and the two callbacks after it only log and forward.
void KestrelPageViewDelegate::tabBarControllerWillBeginCustomizingViewControllers(
    ui::TabBarController& controller, const std::vector<std::shared_ptr<ui::ViewController>>& viewControllers) {
    guardedCall([&] {
        KESTREL_DEBUG("Kestrel: KestrelPageViewDelegate [%s] [%s]", name(controller), titles(viewControllers).c_str());
        if (tabBarDelegate_) tabBarDelegate_->tabBarControllerWillBeginCustomizingViewControllers(controller, viewControllers);
    });
}

void KestrelPageViewDelegate::tabBarControllerWillEndCustomizingViewControllers(
    ui::TabBarController& controller, const std::vector<std::shared_ptr<ui::ViewController>>& viewControllers,
    bool changed) {
    guardedCall([&] {
        KESTREL_DEBUG("Kestrel: KestrelPageViewDelegate [%s] [%s] [%d]", name(controller), titles(viewControllers).c_str(),
                      changed);
        if (tabBarDelegate_)
            tabBarDelegate_->tabBarControllerWillEndCustomizingViewControllers(controller, viewControllers, changed);
    });
}

void KestrelPageViewDelegate::tabBarControllerDidEndCustomizingViewControllers(
    ui::TabBarController& controller, const std::vector<std::shared_ptr<ui::ViewController>>& viewControllers,
    bool changed) {
    guardedCall([&] {
        KESTREL_DEBUG("Kestrel: KestrelPageViewDelegate [%s] [%s] [%d]", name(controller), titles(viewControllers).c_str(),
                      changed);
        if (tabBarDelegate_)
            tabBarDelegate_->tabBarControllerDidEndCustomizingViewControllers(controller, viewControllers, changed);
    });
}

} // namespace quillan::kestrel
