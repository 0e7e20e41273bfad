/*
 * Runs the screens of an app: a base controller builds its view on first use and moves through
 * appearance states, and a stack container and a tab container extend it. Containers and
 * presenters hold their controllers strongly, while the links back up are weak and are followed to
 * find the root, the navigation controller or the tab controller. A change of screen has two
 * halves: beginAppearance runs before the views are swapped and endAppearance after, and both pass
 * down through visibleChildren. The containers change their stack or selection first and then call
 * showTop or showSelected, which do nothing until loadView has made content_. Many methods call
 * shared_from_this, so a controller must already be owned by a shared_ptr when they run.
 */
#include "platform/ui/ViewController.h"

#include "platform/foundation/Error.h"
#include "platform/foundation/Text.h"
#include "platform/ui/Application.h"
#include "platform/ui/MainThread.h"
#include "platform/ui/Window.h"

#include <algorithm>

namespace quillan::ui {

namespace {

// The outermost controller of a containment chain.
std::shared_ptr<ViewController> rootOf(std::shared_ptr<ViewController> c) {
    // The climb goes through presenters as well as containers, because parentViewController falls
    // back to the presenter. A modal shown by a screen inside a tab therefore resolves to the tab
    // controller or whatever stands above it. Null in gives null out.
    while (c) {
        auto p = c->parentViewController();
        if (!p) break;
        c = p;
    }
    return c;
}
} // namespace

// ---- ViewController ----

ViewController::ViewController() : orientation_(Application::sharedApplication().statusBarOrientation()) {}
// Both strings are ignored, so this builds the same controller as the default constructor.
ViewController::ViewController(const std::string&, const std::string&) : ViewController() {}

ViewController::~ViewController() = default;

std::shared_ptr<View> ViewController::view() {
    // The flag stops recursion: a loadView override that calls view() gets the current view_,
    // possibly null, instead of starting a second load.
    if (!view_ && !loadingView_) {
        assertMainThread(); // loadView and viewDidLoad: where every screen starts
        loadingView_ = true;
        try {
            loadView();
        } catch (...) {
            // Clearing the flag before rethrowing lets a later call try the load again; left set,
            // view() would return null from then on.
            loadingView_ = false;
            throw;
        }
        loadingView_ = false;
        // An override of loadView that sets no view gets the plain default one, so viewDidLoad
        // does not run without a view.
        if (!view_) ViewController::loadView();
        viewDidLoad();
    }
    return view_;
}

void ViewController::setView(std::shared_ptr<View> view) {
    assertMainThread();
    if (view_ == view) return;
    // The old view is unlinked only if it still names this controller; a view already handed to
    // another controller keeps its new link.
    if (view_ && view_->controller_.lock().get() == this) view_->controller_.reset();
    view_ = std::move(view);
    // The view refers back weakly, since the controller owns the view and a strong link would keep
    // both alive. The link stays empty if no shared_ptr owns the controller yet.
    if (view_) view_->controller_ = weak_from_this();
}

void ViewController::loadView() {
    auto v = std::make_shared<View>(Screen::mainScreen().applicationFrame());
    v->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    setView(v);
}

void ViewController::didReceiveMemoryWarning() {
    // The view is dropped only when it is outside the view tree and the controller is not visible.
    // The next view() call loads it afresh, so viewDidLoad can run more than once in a
    // controller's life.
    if (view_ && !view_->superview() && !isVisible()) {
        setView(nullptr);
        viewDidUnload();
    }
}

void ViewController::setTitle(const std::string& title) {
    assertMainThread();
    title_ = title;
    // The navigation item is created here if needed, but a tab item is updated only if it exists;
    // tabBarItem() picks up title_ when it makes one later.
    navigationItem()->setTitle(title);
    if (tabBarItem_) tabBarItem_->setTitle(title);
}

std::shared_ptr<NavigationItem> ViewController::navigationItem() {
    if (!navigationItem_) navigationItem_ = std::make_shared<NavigationItem>(title_);
    return navigationItem_;
}

std::shared_ptr<TabBarItem> ViewController::tabBarItem() {
    if (!tabBarItem_) tabBarItem_ = std::make_shared<TabBarItem>(title_, nullptr, 0);
    return tabBarItem_;
}

void ViewController::setEditing(bool editing, bool) {
    assertMainThread();
    editing_ = editing;
    // The button exists only once editButtonItem() has been called; until then editing_ alone
    // records the state, and the button takes its first title from it.
    if (editButtonItem_) {
        editButtonItem_->setTitle(editing ? "Done" : "Edit");
        editButtonItem_->setStyle(editing ? BarButtonItemStyle::Done : BarButtonItemStyle::Bordered);
    }
}

std::shared_ptr<BarButtonItem> ViewController::editButtonItem() {
    if (!editButtonItem_) {
        // The controller owns the button and the button owns this handler, so a strong capture
        // would form a cycle and neither would be freed.
        std::weak_ptr<ViewController> weak = std::static_pointer_cast<ViewController>(shared_from_this());
        editButtonItem_ = std::make_shared<BarButtonItem>(editing_ ? "Done" : "Edit", BarButtonItemStyle::Bordered,
                                                          [weak](const std::shared_ptr<BarButtonItem>&) {
                                                              if (auto c = weak.lock()) c->setEditing(!c->isEditing(), true);
                                                          });
    }
    return editButtonItem_;
}

bool ViewController::rotateToInterfaceOrientation(int orientation, double duration) {
    // A refusal here stops the whole branch: neither the visible children nor the modal controller
    // are asked.
    if (!shouldAutorotateToInterfaceOrientation(orientation)) return false;
    // Holds the controller alive in case one of the overridable callbacks drops the last outside
    // reference to it.
    auto keep = shared_from_this();
    int from = orientation_;
    willRotateToInterfaceOrientation(orientation, duration);
    // The switch sits between the two callbacks, so willRotate still finds the old value in
    // orientation_ and willAnimateRotation finds the new one.
    orientation_ = orientation;
    willAnimateRotationToInterfaceOrientation(orientation, duration);
    // Children and the modal controller decide for themselves and their answers are not used. They
    // finish their own rotation before this controller gets didRotate.
    for (auto& child : visibleChildren()) child->rotateToInterfaceOrientation(orientation, duration);
    if (modal_) modal_->rotateToInterfaceOrientation(orientation, duration);
    didRotateFromInterfaceOrientation(from);
    return true;
}

std::shared_ptr<ViewController> ViewController::parentViewController() const {
    // A container takes precedence over a presenter, and an expired container link falls through
    // to the presenter.
    if (auto p = parent_.lock()) return p;
    return presenting_.lock();
}

std::shared_ptr<NavigationController> ViewController::navigationController() const {
    // The walk uses container links alone, so a modal controller does not find the navigation
    // controller of its presenter. It starts above this controller, so a navigation controller
    // does not find itself.
    for (auto p = parent_.lock(); p; p = p->parent_.lock())
        if (auto nav = std::dynamic_pointer_cast<NavigationController>(p)) return nav;
    return nullptr;
}

std::shared_ptr<TabBarController> ViewController::tabBarController() const {
    // The direct tab link is tried first because a tab shown under More has the More navigation
    // controller as its parent. The same link is tested on each ancestor, which serves screens
    // pushed inside a tab.
    if (auto t = tabOwner_.lock()) return t;
    for (auto p = parent_.lock(); p; p = p->parent_.lock()) {
        if (auto tab = std::dynamic_pointer_cast<TabBarController>(p)) return tab;
        if (auto t = p->tabOwner_.lock()) return t;
    }
    return nullptr;
}

std::shared_ptr<Responder> ViewController::nextResponder() const {
    // The view itself is skipped: the chain goes on from the controller to the view that contains
    // its view. An unloaded view gives null rather than causing a load.
    if (view_) return view_->superview();
    return nullptr;
}

void ViewController::beginAppearance(bool appearing, bool animated) {
    assertMainThread();
    auto keep = shared_from_this();
    if (appearing) {
        // Repeating the same direction is ignored, and the children are then skipped too. A
        // reversal halfway, from Appearing to disappearing, is accepted.
        if (appearance_ == Appearance::Appeared || appearance_ == Appearance::Appearing) return;
        // Loads the view before the state changes, so viewDidLoad comes before viewWillAppear. For
        // a container this also fills content_, which visibleChildren below depends on.
        view();
        int current = Application::sharedApplication().statusBarOrientation();
        // Catches up with a rotation that took place while the controller was off screen. The
        // value is adopted without the rotation callbacks, and only if the controller supports it.
        if (current != orientation_ && shouldAutorotateToInterfaceOrientation(current)) orientation_ = current;
        // The state is set before the callback, so a nested call for the same direction from
        // viewWillAppear returns at once.
        appearance_ = Appearance::Appearing;
        viewWillAppear(animated);
    } else {
        if (appearance_ == Appearance::Disappeared || appearance_ == Appearance::Disappearing) return;
        appearance_ = Appearance::Disappearing;
        viewWillDisappear(animated);
    }
    // The list is fetched after the callback, so a change of tab or stack made there is taken into
    // account.
    for (auto& child : visibleChildren()) child->beginAppearance(appearing, animated);
}

void ViewController::endAppearance(bool animated) {
    assertMainThread();
    auto keep = shared_from_this();
    // Completes whichever half beginAppearance started. With nothing pending it returns without
    // touching the children, so an unmatched call has no effect.
    if (appearance_ == Appearance::Appearing) {
        appearance_ = Appearance::Appeared;
        viewDidAppear(animated);
    } else if (appearance_ == Appearance::Disappearing) {
        appearance_ = Appearance::Disappeared;
        viewDidDisappear(animated);
    } else {
        return;
    }
    for (auto& child : visibleChildren()) child->endAppearance(animated);
}

void ViewController::viewMovedToWindow(bool inWindow) {
    // Contained and presented controllers get their appearance calls from the container or the
    // presenting code, so only the outermost controller reacts to its view entering or leaving a
    // window.
    if (parent_.lock() || presenting_.lock()) return;
    beginAppearance(inWindow, false);
    endAppearance(false);
}

void ViewController::presentModalViewController(const std::shared_ptr<ViewController>& controller, bool animated) {
    assertMainThread();
    if (!controller || controller.get() == this) return;
    // Modals form a chain: if A already presents B, asking A to present C makes B the presenter of
    // C.
    if (modal_) return modal_->presentModalViewController(controller, animated);
    auto self = std::static_pointer_cast<ViewController>(shared_from_this());
    auto root = rootOf(self);
    std::shared_ptr<Window> window;
    if (root && root->isViewLoaded()) window = root->view()->window();
    // The key window stands in when the root has no loaded view or its view is in no window.
    if (!window) window = Application::sharedApplication().keyWindow();
    modal_ = controller;
    // The link must be in place before the view enters the window, because viewMovedToWindow
    // leaves controllers with a presenter alone and the callbacks are then sent from here.
    controller->presenting_ = self;
    controller->orientation_ = orientation_;
    // Without a window the two controllers stay linked, but the new view is neither loaded nor
    // shown.
    if (!window) return;
    auto v = controller->view();
    v->setFrame(Screen::mainScreen().applicationFrame());
    bool rootVisible = root && root->isVisible();
    // The whole visible chain is told through its root, so containers and the screen inside them
    // hear it as well. Both will-callbacks precede the view change and both did-callbacks follow
    // it.
    if (rootVisible) root->beginAppearance(false, animated);
    controller->beginAppearance(true, animated);
    window->addSubview(v);
    if (rootVisible) root->endAppearance(animated);
    controller->endAppearance(animated);
}

void ViewController::dismissModalViewControllerAnimated(bool animated) {
    assertMainThread();
    auto self = std::static_pointer_cast<ViewController>(shared_from_this());
    if (!modal_) {
        // With nothing presented here, the request travels to the presenter or up the containers.
        // For a screen S in a navigation controller N presented by A, the call goes from S to N to
        // A, and A dismisses N.
        if (auto p = presenting_.lock()) return p->dismissModalViewControllerAnimated(animated);
        if (auto p = parent_.lock()) return p->dismissModalViewControllerAnimated(animated);
        return;
    }
    // This local copy keeps the dismissed controller alive after modal_ is reset, until its last
    // callback has run.
    auto modal = modal_;
    // Modals stacked on top go first, from the innermost outwards and without animation.
    if (modal->modal_) modal->dismissModalViewControllerAnimated(false);
    auto root = rootOf(self);
    bool modalVisible = modal->isVisible();
    // The screens underneath are told to appear only if the modal was really showing and the
    // root's view is in a window.
    bool showRoot = modalVisible && root && root->isViewLoaded() && root->view()->window();
    modal->beginAppearance(false, animated);
    if (showRoot) root->beginAppearance(true, animated);
    if (modal->isViewLoaded()) modal->view()->removeFromSuperview();
    // The presenter is free again before the dismissed controller hears that it has gone, so
    // that it may present another controller from viewDidDisappear.
    modal_.reset();
    modal->endAppearance(animated);
    if (showRoot) root->endAppearance(animated);
    // The link to the presenter is kept until now, so viewDidDisappear can still reach it through
    // parentViewController().
    modal->presenting_.reset();
}

std::string ViewController::describeController() const {
    std::string out;
    if (!title_.empty()) out += " title=" + treeQuote(title_);
    if (modal_) out += " presenting=" + modal_->className();
    return out;
}

std::string ViewController::treeText(int indent) {
    // Tests view_ instead of calling view(), so printing the tree does not load a screen. An
    // unloaded controller gets a line of its own with two spaces per level, so an indent of 2
    // gives four spaces.
    if (view_) return view_->treeText(indent);
    return std::string(static_cast<std::size_t>(indent) * 2, ' ') +
           foundation::oneLineText(className() + describeController() + " (view not loaded)") + "\n";
}

void rotateInterfaceToOrientation(int orientation, double duration) {
    auto& app = Application::sharedApplication();
    Device::currentDevice().setOrientation(orientation);
    // The status bar orientation is set before the controllers hear of the rotation, because
    // beginAppearance reads it; a screen that first appears during a callback then starts with the
    // new value.
    app.setStatusBarOrientation(orientation);
    for (auto& w : app.windows()) {
        std::vector<std::shared_ptr<ViewController>> roots;
        if (auto r = w->rootViewController()) roots.push_back(r);
        // Controller views may be added to a window directly, without being its root. Modal views
        // are among these subviews too, but they have a presenter and are skipped here, as the
        // presenter passes the rotation on through modal_.
        for (auto& v : w->subviews())
            if (auto c = v->viewController())
                if (!c->parentViewController() && std::find(roots.begin(), roots.end(), c) == roots.end())
                    roots.push_back(c);
        // The roots are gathered first, so callbacks can add or remove subviews without disturbing
        // the walk over them.
        for (auto& c : roots) c->rotateToInterfaceOrientation(orientation, duration);
    }
}

// ---- NavigationController ----

NavigationController::NavigationController() = default;

NavigationController::NavigationController(const std::shared_ptr<ViewController>& root) {
    if (root) stack_.push_back(root);
    // The parent link is made when the stack is first used (shared_from_this is not yet valid).
}

std::shared_ptr<NavigationController> NavigationController::create(const std::shared_ptr<ViewController>& root) {
    auto nav = std::make_shared<NavigationController>(root);
    // The object is already owned by a shared_ptr here, so the parent link can be made at once,
    // which the constructor cannot do.
    if (root) root->parent_ = std::static_pointer_cast<ViewController>(nav);
    return nav;
}

std::shared_ptr<ViewController> NavigationController::topViewController() const {
    return stack_.empty() ? nullptr : stack_.back();
}

std::shared_ptr<ViewController> NavigationController::visibleViewController() const {
    auto top = topViewController();
    // A modal presented by the navigation controller itself wins over one presented by its top
    // screen. One level is examined; a modal on top of that modal is not followed.
    if (modalViewController()) return modalViewController();
    if (top && top->modalViewController()) return top->modalViewController();
    return top;
}

std::shared_ptr<NavigationBar> NavigationController::navigationBar() {
    // Called for its effect: loadView creates bar_, which is null before the first load.
    view();
    return bar_;
}

std::shared_ptr<Toolbar> NavigationController::toolbar() {
    view();
    return toolbar_;
}

void NavigationController::loadView() {
    Rect screen = Screen::mainScreen().bounds();
    auto v = std::make_shared<View>(screen);
    v->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    bar_ = std::make_shared<NavigationBar>(Rect(0, 20, screen.width(), kNavigationBarHeight));
    bar_->setAutoresizingMask(kAutoresizingFlexibleWidth);
    content_ = std::make_shared<View>(Rect(0, 0, screen.width(), screen.height()));
    content_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    toolbar_ = std::make_shared<Toolbar>(Rect(0, screen.height() - kToolbarHeight, screen.width(), kToolbarHeight));
    toolbar_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleTopMargin);
    toolbar_->setHidden(toolbarHidden_);
    v->addSubview(content_);
    v->addSubview(bar_);
    v->addSubview(toolbar_);
    // The view must be set before layoutContent, which asks view() for its bounds. The load is
    // still in progress at that point, so view() would return null otherwise.
    setView(v);
    auto self = std::static_pointer_cast<ViewController>(shared_from_this());
    // Links the controllers given to the constructor, which could not set their parent.
    for (auto& c : stack_) c->parent_ = self;
    layoutContent();
    // With no old screen, the current top counts as new: the delegate is told and its view is
    // placed in content_.
    showTop(nullptr, false);
}

void NavigationController::layoutContent() {
    if (!content_) return;
    Rect b = view()->bounds();
    double statusBar = Application::sharedApplication().isStatusBarHidden() ? 0 : 20;
    bar_->setHidden(barHidden_);
    if (!barHidden_ && bar_->frame().y() < 0 && bar_->frame().y() > -kNavigationBarHeight - 1) {
        // A bar slid away by a screen stays where the screen put it.
    }
    // Content begins at the lower edge of the bar, wherever a screen has slid it, or under the
    // status bar if the bar is hidden.
    double top = barHidden_ ? statusBar : bar_->frame().maxY();
    // With the status bar showing, a bar slid up until its lower edge is at 0 would give a top of
    // 0; this raises it to 20 so that content stays clear of the status bar.
    if (top < statusBar) top = statusBar;
    double bottom = toolbarHidden_ ? b.height() : b.height() - kToolbarHeight;
    // The clamp keeps the height from going negative when the view is shorter than the bars.
    content_->setFrame(Rect(0, top, b.width(), std::max(0.0, bottom - top)));
    if (auto top = topViewController(); top && top->isViewLoaded() && top->view()->superview() == content_) {
        // The visible screen keeps the frame it gave itself unless it is still the default.
    }
}

// Callers change stack_ first and pass the top they had before, so the two can be compared. If
// they are equal, there are no appearance or delegate calls and only the bars and the view's
// placement are refreshed.
void NavigationController::showTop(const std::shared_ptr<ViewController>& old, bool animated) {
    // Before the view is loaded a stack change is merely recorded; loadView shows the result
    // later.
    if (!content_) return;
    auto top = topViewController();
    auto self = std::static_pointer_cast<NavigationController>(shared_from_this());
    bool visible = isVisible();
    if (top) top->view();
    if (top && old != top) {
        if (auto d = delegate()) d->navigationControllerWillShowViewController(*this, top, animated);
    }
    if (visible && old && old != top) old->beginAppearance(false, animated);
    if (visible && top && old != top) top->beginAppearance(true, animated);
    // The old view is removed only if it is still in content_, so a view that has been moved
    // elsewhere meanwhile is left in place.
    if (old && old != top && old->isViewLoaded() && old->view()->superview() == content_) old->view()->removeFromSuperview();
    if (top) {
        auto v = top->view();
        if (v->superview() != content_) {
            // The view gets its size before it is added, and a view already in content_ keeps the
            // frame it has.
            v->setFrame(content_->bounds());
            content_->addSubview(v);
        }
    }
    std::vector<std::shared_ptr<NavigationItem>> items;
    // The bar is rebuilt from the whole stack, so one path serves push, pop and replacement.
    for (auto& c : stack_) items.push_back(c->navigationItem());
    bar_->setItems(items, animated);
    if (visible && old && old != top) old->endAppearance(animated);
    if (visible && top && old != top) top->endAppearance(animated);
    // Whether the tab bar is hidden depends on the screens in the stack, so it is worked out again
    // after a change.
    if (auto tab = tabBarController()) tab->updateBottomBar();
    if (top && old != top) {
        if (auto d = delegate()) d->navigationControllerDidShowViewController(*this, top, animated);
    }
}

void NavigationController::setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers, bool animated) {
    assertMainThread();
    auto old = topViewController();
    auto self = std::static_pointer_cast<ViewController>(shared_from_this());
    // A dropped controller loses its parent link only if the link still points here; one adopted
    // by another container keeps its new parent.
    for (auto& c : stack_)
        if (std::find(controllers.begin(), controllers.end(), c) == controllers.end() && c->parent_.lock() == self)
            c->parent_.reset();
    stack_ = std::move(controllers);
    for (auto& c : stack_) c->parent_ = self;
    showTop(old, animated);
}

void NavigationController::pushViewController(const std::shared_ptr<ViewController>& controller, bool animated) {
    assertMainThread();
    if (!controller) return;
    // The check comes before any change, so the stack is intact when the exception is thrown.
    if (std::find(stack_.begin(), stack_.end(), controller) != stack_.end())
        throw foundation::Exception(foundation::kInvalidArgumentException,
                                    "Pushing the same view controller instance more than once is not supported");
    auto self = std::static_pointer_cast<ViewController>(shared_from_this());
    // Repairs the links of controllers that came in through the constructor, in case the view has
    // not been loaded yet.
    for (auto& c : stack_) c->parent_ = self;
    auto old = topViewController();
    controller->parent_ = self;
    stack_.push_back(controller);
    showTop(old, animated);
}

std::shared_ptr<ViewController> NavigationController::popViewControllerAnimated(bool animated) {
    assertMainThread();
    // The root screen cannot be popped; null tells the caller that nothing changed.
    if (stack_.size() <= 1) return nullptr;
    auto old = stack_.back();
    stack_.pop_back();
    showTop(old, animated);
    // The link is cut after showTop, so the outgoing screen can still use navigationController()
    // in its disappearance callbacks. The test spares a controller that a callback has put into
    // another container.
    if (old->parent_.lock().get() == this) old->parent_.reset();
    return old;
}

std::vector<std::shared_ptr<ViewController>> NavigationController::popToRootViewControllerAnimated(bool animated) {
    assertMainThread();
    if (stack_.empty()) return {};
    return popToViewController(stack_.front(), animated);
}

std::vector<std::shared_ptr<ViewController>> NavigationController::popToViewController(
    const std::shared_ptr<ViewController>& c, bool animated) {
    // The argument may refer to an element of stack_ itself, as it does when popping to the root;
    // it is read here, before the erase.
    auto it = std::find(stack_.begin(), stack_.end(), c);
    if (it == stack_.end() || it + 1 == stack_.end()) return {};
    auto old = stack_.back();
    // Popped controllers are returned bottom first. With stack A, B, C, D and target B, the result
    // is C, D and the old top is D. An unknown target, or one already on top, gives an empty list.
    std::vector<std::shared_ptr<ViewController>> popped(it + 1, stack_.end());
    stack_.erase(it + 1, stack_.end());
    // One call covers the whole pop, so the screens between the target and the old top get no
    // appearance calls.
    showTop(old, animated);
    for (auto& p : popped)
        if (p->parent_.lock().get() == this) p->parent_.reset();
    return popped;
}

void NavigationController::setNavigationBarHidden(bool hidden, bool) {
    assertMainThread();
    barHidden_ = hidden;
    if (!bar_) return;
    if (!hidden) {
        double statusBar = Application::sharedApplication().isStatusBarHidden() ? 0 : 20;
        Rect f = bar_->frame();
        // Showing the bar puts it back under the status bar, which undoes any slide a screen gave
        // it.
        bar_->setFrame(Rect(f.x(), statusBar, f.width(), f.height()));
    }
    layoutContent();
}

void NavigationController::setToolbarHidden(bool hidden, bool) {
    assertMainThread();
    toolbarHidden_ = hidden;
    if (toolbar_) toolbar_->setHidden(hidden);
    layoutContent();
}

void NavigationController::tapBackButton() {
    if (stack_.size() > 1) popViewControllerAnimated(true);
}

bool NavigationController::shouldAutorotateToInterfaceOrientation(int orientation) {
    auto top = topViewController();
    // The top screen decides for the container. An empty stack accepts orientation 1 alone.
    return top ? top->shouldAutorotateToInterfaceOrientation(orientation) : orientation == 1;
}

std::vector<std::shared_ptr<ViewController>> NavigationController::visibleChildren() const {
    // The top screen counts only while its view is really inside content_, so appearance and
    // rotation calls do not reach a screen that has not been placed yet.
    if (auto top = topViewController(); top && top->isViewLoaded() && content_ && top->view()->superview() == content_)
        return {top};
    return {};
}

LoadOutcome NavigationController::loadOutcome() const {
    auto top = topViewController();
    return top ? top->loadOutcome() : LoadOutcome::loaded();
}

std::string NavigationController::describeController() const {
    std::string out = ViewController::describeController();
    std::vector<std::string> names;
    for (auto& c : stack_) names.push_back(c->className());
    out += " stack=[";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
    out += "]";
    if (barHidden_) out += " barHidden";
    return out;
}

// ---- TabBarController ----

namespace {
// The root of the "More" navigation controller: a list of the tabs that do not fit.
class MoreListController : public ViewController {
public:
    // The owner is held weakly because the tab controller owns the More navigation controller,
    // which in turn owns this list.
    explicit MoreListController(std::weak_ptr<TabBarController> owner) : owner_(std::move(owner)) {
        setTitle("More");
    }
    std::string describeController() const override {
        std::vector<std::string> rows;
        // The rows are read from the owner on every call, so they follow reordering without being
        // stored here.
        if (auto o = owner_.lock())
            for (auto& c : o->moreViewControllers()) rows.push_back(c->title());
        return ViewController::describeController() + " rows=" + treeQuoteList(rows);
    }
    bool shouldAutorotateToInterfaceOrientation(int) override { return true; }

private:
    std::weak_ptr<TabBarController> owner_;
};
} // namespace

TabBarController::TabBarController() {
    // One item object serves the bar and the More controller, and tapTab recognises the More tab
    // by comparing pointers with it.
    moreItem_ = std::make_shared<TabBarItem>(TabBarSystemItem::More, 0);
}

std::shared_ptr<TabBar> TabBarController::tabBar() {
    view();
    return tabBar_;
}

std::shared_ptr<NavigationController> TabBarController::moreNavigationController() {
    // Created on first use and not in the constructor, because it needs shared_from_this.
    if (!more_) {
        auto self = std::static_pointer_cast<TabBarController>(shared_from_this());
        more_ = std::make_shared<NavigationController>(std::make_shared<MoreListController>(self));
        // The item is attached before the title is set, so that setTitle also writes the title
        // into the shared item.
        more_->setTabBarItem(moreItem_);
        more_->setTitle("More");
        more_->parent_ = std::static_pointer_cast<ViewController>(self);
    }
    return more_;
}

std::vector<std::shared_ptr<ViewController>> TabBarController::moreViewControllers() const {
    if (controllers_.size() <= kMaxVisibleTabs) return {};
    // The last bar slot goes to More, so the list starts one short of the maximum. If
    // kMaxVisibleTabs were 5, seven controllers would put 0 to 3 on the bar and 4 to 6 in this
    // list.
    return {controllers_.begin() + (kMaxVisibleTabs - 1), controllers_.end()};
}

void TabBarController::loadView() {
    Rect screen = Screen::mainScreen().bounds();
    auto v = std::make_shared<View>(screen);
    v->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    content_ = std::make_shared<View>(Rect(0, 0, screen.width(), screen.height() - kTabBarHeight));
    content_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    tabBar_ = std::make_shared<TabBar>(Rect(0, screen.height() - kTabBarHeight, screen.width(), kTabBarHeight));
    tabBar_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleTopMargin);
    v->addSubview(content_);
    v->addSubview(tabBar_);
    // Set before the calls below, because updateBottomBar, reached through showSelected, asks
    // view() for its bounds while the load is still running.
    setView(v);
    rebuildBar();
    showSelected(nullptr);
}

void TabBarController::rebuildBar() {
    if (!tabBar_) return;
    std::vector<std::shared_ptr<TabBarItem>> items;
    bool more = controllers_.size() > kMaxVisibleTabs;
    std::size_t shown = more ? kMaxVisibleTabs - 1 : controllers_.size();
    for (std::size_t i = 0; i < shown; ++i) items.push_back(controllers_[i]->tabBarItem());
    if (more) items.push_back(moreItem_);
    tabBar_->setItems(items);
    auto sel = selectedViewController();
    // The second test matters when nothing is selected and More was not created: both pointers are
    // then null and would compare equal.
    if (sel == more_ && more_) tabBar_->setSelectedItem(moreItem_);
    else if (sel) tabBar_->setSelectedItem(sel->tabBarItem());
}

void TabBarController::setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers, bool) {
    assertMainThread();
    auto self = std::static_pointer_cast<TabBarController>(shared_from_this());
    auto old = selectedViewController();
    controllers_ = std::move(controllers);
    customizable_ = controllers_;
    for (auto& c : controllers_) {
        // The parent may later become the More navigation controller, while tabOwner_ goes on
        // naming the tab controller.
        c->parent_ = std::static_pointer_cast<ViewController>(self);
        c->tabOwner_ = self;
        c->tabBarItem();
    }
    if (controllers_.size() > kMaxVisibleTabs) moreNavigationController();
    // The selection survives if the old controller is still in the list, or if it was More and the
    // tabs still overflow. Otherwise the first controller is chosen, or none if the list is empty.
    std::shared_ptr<ViewController> keep;
    if (old && std::find(controllers_.begin(), controllers_.end(), old) != controllers_.end()) keep = old;
    else if (old && old == more_ && controllers_.size() > kMaxVisibleTabs) keep = old;
    else if (!controllers_.empty()) keep = controllers_.front();
    // Assigned before rebuildBar, which marks the selected item from it.
    selected_ = keep;
    rebuildBar();
    showSelected(old);
}

std::size_t TabBarController::selectedIndex() const {
    auto sel = selectedViewController();
    if (!sel) return kMoreIndex;
    auto it = std::find(controllers_.begin(), controllers_.end(), sel);
    if (it != controllers_.end()) return static_cast<std::size_t>(it - controllers_.begin());
    // The same value stands for More and for no selection; describeController tells them apart by
    // asking whether there is a selected controller.
    return kMoreIndex;
}

void TabBarController::setSelectedIndex(std::size_t index) {
    assertMainThread();
    if (index >= controllers_.size()) return;
    bool more = controllers_.size() > kMaxVisibleTabs;
    // The index counts the tabs under More as well. If kMaxVisibleTabs were 5 with seven
    // controllers, index 5 would select More and then open list entry 5 - 4 = 1, which is
    // controllers_[5].
    if (more && index >= kMaxVisibleTabs - 1) {
        setSelectedViewController(moreNavigationController());
        selectInMoreList(index - (kMaxVisibleTabs - 1));
        return;
    }
    setSelectedViewController(controllers_[index]);
}

// The delegate is not consulted here; tapTab asks it first, so a selection made in code cannot be
// refused by it.
void TabBarController::setSelectedViewController(const std::shared_ptr<ViewController>& controller) {
    assertMainThread();
    auto old = selectedViewController();
    if (old == controller || !controller) return;
    selected_ = controller;
    if (tabBar_) tabBar_->setSelectedItem(controller == more_ ? moreItem_ : controller->tabBarItem());
    showSelected(old);
}

void TabBarController::showSelected(const std::shared_ptr<ViewController>& old) {
    if (!content_) return;
    auto sel = selectedViewController();
    bool visible = isVisible();
    // The incoming view has its size before it is told it will appear, so what it lays out
    // then fits the tab's area.
    const bool adding = sel && sel->view()->superview() != content_;
    if (adding) sel->view()->setFrame(content_->bounds());
    // Both controllers are told before the views are swapped and hear the end afterwards, so the
    // did-callbacks find the new view in place.
    if (visible && old && old != sel) old->beginAppearance(false, false);
    if (visible && sel && old != sel) sel->beginAppearance(true, false);
    if (old && old != sel && old->isViewLoaded() && old->view()->superview() == content_) old->view()->removeFromSuperview();
    // The parent is tested again because an appearance callback may already have placed the view.
    if (adding && sel->view()->superview() != content_) content_->addSubview(sel->view());
    if (visible && old && old != sel) old->endAppearance(false);
    if (visible && sel && old != sel) sel->endAppearance(false);
    updateBottomBar();
}

void TabBarController::updateBottomBar() {
    if (!tabBar_) return;
    bool hide = false;
    if (auto nav = std::dynamic_pointer_cast<NavigationController>(selectedViewController())) {
        const auto& stack = nav->viewControllers();
        // Starts at 1 because the root was not pushed, so its flag does not count. One flagged
        // screen keeps the bar hidden for the screens above it too.
        for (std::size_t i = 1; i < stack.size(); ++i)
            if (stack[i]->hidesBottomBarWhenPushed()) hide = true;
    }
    Rect b = view()->bounds();
    tabBar_->setHidden(hide);
    content_->setFrame(Rect(0, 0, b.width(), hide ? b.height() : b.height() - kTabBarHeight));
}

void TabBarController::tapTab(std::size_t barIndex) {
    view();
    const auto& items = tabBar_->items();
    if (barIndex >= items.size()) return;
    std::shared_ptr<ViewController> target;
    if (items[barIndex] == moreItem_) target = moreNavigationController();
    else target = controllers_[barIndex];
    // A refusal by the delegate leaves the selection and the stack as they were.
    if (auto d = delegate(); d && !d->tabBarControllerShouldSelectViewController(*this, target)) return;
    if (target == selectedViewController()) {
        // Tapping the tab that is already selected takes its navigation stack back to the root;
        // the delegate still hears of the tap below.
        if (auto nav = std::dynamic_pointer_cast<NavigationController>(target)) nav->popToRootViewControllerAnimated(true);
    } else {
        setSelectedViewController(target);
    }
    if (auto d = delegate()) d->tabBarControllerDidSelectViewController(*this, target);
}

void TabBarController::selectInMoreList(std::size_t moreIndex) {
    auto list = moreViewControllers();
    if (moreIndex >= list.size()) return;
    auto more = moreNavigationController();
    if (selectedViewController() != more) setSelectedViewController(more);
    // Returns to the list first. Without this, choosing the entry that is already open would push
    // it twice, and pushViewController throws for that.
    more->popToRootViewControllerAnimated(false);
    auto chosen = list[moreIndex];
    more->pushViewController(chosen, true);
    // The delegate is given the chosen controller, not the More controller that shows it.
    if (auto d = delegate()) d->tabBarControllerDidSelectViewController(*this, chosen);
}

void TabBarController::moveViewController(std::size_t from, std::size_t to) {
    assertMainThread();
    if (from >= controllers_.size() || to >= controllers_.size()) return;
    // Keeps the tab controller alive should a delegate call release the last outside reference.
    auto keepSelf = shared_from_this();
    if (auto d = delegate()) d->tabBarControllerWillBeginCustomizingViewControllers(*this, controllers_);
    auto moved = controllers_[from];
    auto old = selectedViewController();
    // A controller that moves out of the More list leaves the More stack first.
    if (more_) {
        more_->popToRootViewControllerAnimated(false);
        // Popping clears the parent link of a tab that was open under More, so the tabs are tied
        // to this controller again.
        for (auto& c : controllers_) c->parent_ = std::static_pointer_cast<ViewController>(shared_from_this());
    }
    controllers_.erase(controllers_.begin() + static_cast<std::ptrdiff_t>(from));
    // The position is counted after the removal, so it is the final index: moving 0 to 2 in A, B,
    // C, D gives B, C, A, D.
    controllers_.insert(controllers_.begin() + static_cast<std::ptrdiff_t>(to), moved);
    rebuildBar();
    if (auto d = delegate()) {
        d->tabBarControllerWillEndCustomizingViewControllers(*this, controllers_, true);
        d->tabBarControllerDidEndCustomizingViewControllers(*this, controllers_, true);
    }
    (void)old;
}

bool TabBarController::shouldAutorotateToInterfaceOrientation(int orientation) {
    auto sel = selectedViewController();
    // The selected tab decides, and through a navigation controller its top screen. With no
    // selection, orientation 1 alone is accepted.
    return sel ? sel->shouldAutorotateToInterfaceOrientation(orientation) : orientation == 1;
}

std::vector<std::shared_ptr<ViewController>> TabBarController::visibleChildren() const {
    auto sel = selectedViewController();
    // A selected tab whose view is not in content_ is left out, so it gets no appearance or
    // rotation calls from here.
    if (sel && sel->isViewLoaded() && content_ && sel->view()->superview() == content_) return {sel};
    return {};
}

LoadOutcome TabBarController::loadOutcome() const {
    auto selected = selectedViewController();
    return selected ? selected->loadOutcome() : LoadOutcome::loaded();
}

std::string TabBarController::describeController() const {
    std::string out = ViewController::describeController();
    std::size_t idx = selectedIndex();
    // Prints the index for a tab in the list, More for another selected controller and none for no
    // selection, as in selected=2.
    out += " selected=" + (idx == kMoreIndex ? std::string(selectedViewController() ? "More" : "none")
                                              : std::to_string(idx));
    return out;
}

} // namespace quillan::ui
