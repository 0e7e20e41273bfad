// A small fake app driven through the life cycle the way screens are.
#include "ui_fixture.h"

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/UI.h"
#include "tests/support/OfflineWebPages.h"

using namespace quillan::ui;
using quillan::foundation::RunLoop;

namespace {
// A screen that logs its life cycle into a shared journal.
struct FakeScreen : ViewController {
    // Borrowed pointer: the test owns the vector and declares it ahead of its screens, so it
    // outlives the test's own references to them.
    std::vector<std::string>* journal;
    FakeScreen(std::string title, std::vector<std::string>* j) : journal(j) { setTitle(title); }
    // The title is read at the moment of the call, so an entry carries whatever title the screen
    // has then, for example "Root:load".
    void note(const std::string& what) { journal->push_back(title() + ":" + what); }
    void viewDidLoad() override { note("load"); }
    void viewWillAppear(bool) override { note("willAppear"); }
    void viewDidAppear(bool) override { note("didAppear"); }
    void viewWillDisappear(bool) override { note("willDisappear"); }
    void viewDidDisappear(bool) override { note("didDisappear"); }
    void viewDidUnload() override { note("unload"); }
    bool shouldAutorotateToInterfaceOrientation(int) override { return true; }
    // The orientation number becomes part of the entry, so orientation 4 on "Root" is logged as
    // "Root:rotate4" and a test can check which orientation arrived.
    void willAnimateRotationToInterfaceOrientation(int o, double) override { note("rotate" + std::to_string(o)); }
};

// A list screen with a table using reuse.
struct ListScreen : ViewController, TableViewDataSource, TableViewDelegate {
    // Cells read from here whenever they are configured. Changing an element does not touch a cell
    // already on show; the row has to be reloaded.
    std::vector<std::string> rows;
    std::shared_ptr<TableView> table;
    std::vector<std::string> selected;
    // Counts cells constructed because the reuse queue had none to give, which lets a test tell
    // reuse from fresh allocation.
    int made = 0;
    explicit ListScreen(std::vector<std::string> r) : rows(std::move(r)) { setTitle("List"); }
    void viewDidLoad() override {
        table = std::make_shared<TableView>(Rect(0, 0, 320, 367));
        table->setRowHeight(95);
        view()->addSubview(table);
    }
    void viewWillAppear(bool) override {
        // shared_from_this needs a shared_ptr that already owns the screen, so this cannot move
        // into the constructor. The result is cast to ListScreen first, because both interfaces
        // are bases of that type and not of ViewController.
        auto self = std::dynamic_pointer_cast<ListScreen>(shared_from_this());
        table->setDataSource(std::static_pointer_cast<TableViewDataSource>(self));
        table->setDelegate(std::static_pointer_cast<TableViewDelegate>(self));
        // Must follow setDataSource, since the reload asks the data source for the row count and
        // cells. It runs on each appearance, so changed rows are picked up when the screen comes
        // back.
        table->reloadData();
    }
    int tableViewNumberOfRowsInSection(TableView&, int) override { return static_cast<int>(rows.size()); }
    std::shared_ptr<TableViewCell> tableViewCellForRowAtIndexPath(TableView& tv, const IndexPath& ip) override {
        // The identifier must match the one given to the constructor below, or cells made here
        // would not be found again for reuse.
        auto cell = tv.dequeueReusableCellWithIdentifier("MyIdentifier");
        if (!cell) {
            cell = std::make_shared<TableViewCell>(TableViewCellStyle::Default, "MyIdentifier");
            ++made;
        }
        // Set outside the branch above because a dequeued cell still carries the text of the row
        // it showed before.
        cell->textLabel()->setText(rows[static_cast<std::size_t>(ip.row)]);
        cell->setAccessoryType(TableViewCellAccessoryType::DisclosureIndicator);
        return cell;
    }
    void tableViewDidSelectRowAtIndexPath(TableView& tv, const IndexPath& ip) override {
        // Clears the selection within the callback, so after a tap the table reports no selected
        // row and the tap survives only in the selected list.
        tv.deselectRowAtIndexPath(ip, true);
        selected.push_back(rows[static_cast<std::size_t>(ip.row)]);
    }
};

// A page screen with a web view whose delegate refuses link taps after the first load.
struct PageScreen : ViewController, WebViewDelegate {
    std::shared_ptr<WebView> web;
    bool loaded = false;
    std::vector<std::string> routed;
    void viewDidLoad() override {
        web = std::make_shared<WebView>(Rect(0, 0, 320, 460));
        // The delegate goes in before the load starts, so the entry page is the request that uses
        // up the free pass in webViewShouldStartLoadWithRequest.
        web->setDelegate(std::dynamic_pointer_cast<WebViewDelegate>(shared_from_this()));
        view()->addSubview(web);
        web->loadHTMLString("<html><body>entry</body></html>", "http://example.com/");
    }
    bool webViewShouldStartLoadWithRequest(WebView&, const WebRequest& r, WebViewNavigationType type) override {
        // Assigns and returns true in one step: the first request passes whatever its type, and
        // the flag flips when permission is asked, not when the page finishes loading.
        if (!loaded) return loaded = true;
        // Later loads started by code or by going back still pass; a tapped link falls through, is
        // recorded in routed and is refused.
        if (type != WebViewNavigationType::LinkClicked) return true;
        routed.push_back(r.url);
        return false;
    }
    void webViewDidFinishLoad(WebView& w) override {
        // Runs once per finished load. It is the single script the web view test finds in
        // evaluatedScripts after the entry page.
        w.stringByEvaluatingJavaScriptFromString("document.getElementById('play-button-container').style.display='block';");
    }
};
} // namespace

using ScreenTest = UiTest;

// Follows one navigation stack through show, push, pop, memory warning and rotation. The journal
// is cleared before each step, so every expected list holds the events of that step alone.
TEST_F(ScreenTest, NavigationPushAndPopDriveAppearance) {
    std::vector<std::string> j;
    auto root = std::make_shared<FakeScreen>("Root", &j);
    auto nav = std::make_shared<NavigationController>(root);
    auto window = std::make_shared<Window>();
    window->addSubview(nav->view());
    window->makeKeyAndVisible();
    // Showing the window is what loads the root's view and makes it appear; each callback is
    // expected exactly once and in this order.
    EXPECT_EQ(j, (std::vector<std::string>{"Root:load", "Root:willAppear", "Root:didAppear"}));
    EXPECT_EQ(root->navigationController(), nav);

    j.clear();
    auto detail = std::make_shared<FakeScreen>("Detail", &j);
    nav->pushViewController(detail, true);
    // The new screen loads before the old one is told anything. Both "will" calls then come before
    // both "did" calls, with the leaving screen first in each pair.
    EXPECT_EQ(j, (std::vector<std::string>{"Detail:load", "Root:willDisappear", "Detail:willAppear",
                                           "Root:didDisappear", "Detail:didAppear"}));
    EXPECT_EQ(nav->topViewController(), detail);
    EXPECT_EQ(nav->navigationBar()->topItem()->title(), "Detail");
    // A controller already on the stack may not be pushed again.
    EXPECT_THROW(nav->pushViewController(detail, false), quillan::foundation::Exception);

    j.clear();
    nav->tapBackButton();
    // There is no "Root:load" here: the root kept its view while it was covered, so coming back
    // only makes it appear.
    EXPECT_EQ(j, (std::vector<std::string>{"Detail:willDisappear", "Root:willAppear", "Detail:didDisappear",
                                           "Root:didAppear"}));
    // Popping cuts the link to the container, while the test's own pointer keeps the screen alive
    // for the memory warning below.
    EXPECT_EQ(detail->navigationController(), nullptr);
    EXPECT_EQ(nav->popViewControllerAnimated(true), nullptr); // the root stays

    // A memory warning unloads views that are off screen only.
    j.clear();
    // Detail has been popped but its view is still loaded, so the warning unloads it. Root is on
    // show and must log nothing.
    detail->didReceiveMemoryWarning();
    root->didReceiveMemoryWarning();
    EXPECT_EQ(j, (std::vector<std::string>{"Detail:unload"}));

    // Rotation reaches the visible screen through its container.
    j.clear();
    rotateInterfaceToOrientation(kInterfaceOrientationLandscapeLeft);
    EXPECT_EQ(j, (std::vector<std::string>{"Root:rotate4"}));
    EXPECT_EQ(root->interfaceOrientation(), 4);
}

// Six tabs are more than the bar can show, so this covers lazy loading, a refused selection, the
// overflow list and reordering on one controller. The watcher's log gathers across all steps and
// is checked once at the end.
TEST_F(ScreenTest, TabsSelectReorderAndOverflowIntoTheMoreList) {
    std::vector<std::string> j;
    std::vector<std::shared_ptr<ViewController>> tabs;
    for (auto name : {"A", "B", "C", "D", "E", "F"})
        tabs.push_back(std::make_shared<NavigationController>(std::make_shared<FakeScreen>(name, &j)));
    // The tab controller and its delegate see the navigation controllers, not the screens inside,
    // so each takes over its root's title. The static cast holds because every element was created
    // as a NavigationController just above.
    for (auto& t : tabs) t->setTitle(std::static_pointer_cast<NavigationController>(t)->topViewController()->title());
    struct Watcher : TabBarControllerDelegate {
        std::vector<std::string> log;
        bool refuseC = true;
        bool tabBarControllerShouldSelectViewController(TabBarController&, const std::shared_ptr<ViewController>& c) override {
            // The title compared is that of the tab's navigation controller, copied from its root
            // earlier; "C" sits at index 2.
            return !(refuseC && c->title() == "C");
        }
        void tabBarControllerDidSelectViewController(TabBarController&, const std::shared_ptr<ViewController>& c) override {
            log.push_back("selected " + c->title());
        }
        void tabBarControllerDidEndCustomizingViewControllers(TabBarController&,
                                                              const std::vector<std::shared_ptr<ViewController>>& cs,
                                                              bool changed) override {
            std::string order;
            // Joins the one-letter titles into a compact order such as "FABCDE".
            for (auto& c : cs) order += c->title();
            log.push_back(std::string("order ") + order + (changed ? " changed" : ""));
        }
    };
    auto watcher = std::make_shared<Watcher>();
    auto tab = std::make_shared<TabBarController>();
    tab->setViewControllers(tabs);
    tab->setDelegate(watcher);
    auto window = std::make_shared<Window>();
    window->addSubview(tab->view());
    window->makeKeyAndVisible();
    // The other five screens are absent from the journal: a tab's view is not loaded until the tab
    // is first shown.
    EXPECT_EQ(j, (std::vector<std::string>{"A:load", "A:willAppear", "A:didAppear"}));

    // Four tabs and "More".
    auto bar = tab->tabBar();
    // Six controllers give A to D a place of their own and leave E and F to the fifth item. The
    // check is an ASSERT because the next line indexes item 4.
    ASSERT_EQ(bar->items().size(), 5u);
    EXPECT_EQ(bar->items()[4]->title(), "More");
    EXPECT_EQ(tab->moreViewControllers().size(), 2u);

    j.clear();
    tab->tapTab(1);
    EXPECT_EQ(tab->selectedIndex(), 1u);
    // Switching tabs follows the same order as a push: load, both "will" calls, then both "did"
    // calls.
    EXPECT_EQ(j, (std::vector<std::string>{"B:load", "A:willDisappear", "B:willAppear", "A:didDisappear", "B:didAppear"}));
    tab->tapTab(2); // refused by the delegate
    EXPECT_EQ(tab->selectedIndex(), 1u);

    // The More list, then a screen chosen in it.
    tab->tapTab(4);
    EXPECT_EQ(tab->selectedViewController(), tab->moreNavigationController());
    // The More item was tapped at position 4, but the selected index becomes the special
    // kMoreIndex, so it cannot be mistaken for the controller at index 4, which is E.
    EXPECT_EQ(tab->selectedIndex(), TabBarController::kMoreIndex);
    // The index counts within the overflow list: 0 is E and 1 is F, which is tabs[5].
    tab->selectInMoreList(1);
    EXPECT_EQ(tab->moreNavigationController()->topViewController(), tabs[5]);
    EXPECT_TRUE(std::static_pointer_cast<NavigationController>(tabs[5])->topViewController()->isVisible());

    // Reordering: F moves to the front; the bar follows and the delegate hears the new order.
    tab->moveViewController(5, 0);
    // After the move the order is F, A, B, C, D, E. The bar shows F to C, and the overflow list
    // now holds D and E.
    EXPECT_EQ(tab->viewControllers()[0], tabs[5]);
    EXPECT_EQ(tab->tabBar()->items()[0]->title(), "F");
    EXPECT_EQ(tab->moreViewControllers().back()->title(), "E");
    // The refused tap on C left no entry, while choosing F inside the More list is reported like
    // an ordinary selection.
    EXPECT_EQ(watcher->log, (std::vector<std::string>{"selected B", "selected More", "selected F", "order FABCDE changed"}));
    EXPECT_EQ(tabs[5]->tabBarController(), tab);
}

// Both container links must work from the moment of assembly. The screen sits in the second tab,
// so it is not the one shown first, and no window is involved.
TEST_F(ScreenTest, ARootFindsItsContainersBeforeAnyViewLoads) {
    std::vector<std::string> j;
    auto root = std::make_shared<FakeScreen>("Root", &j);
    auto nav = NavigationController::create(root);
    auto tab = std::make_shared<TabBarController>();
    tab->setViewControllers({std::make_shared<ViewController>(), nav});
    EXPECT_EQ(root->navigationController(), nav);
    EXPECT_EQ(root->tabBarController(), tab);
    // Looking up the containers must not load the view as a side effect.
    EXPECT_FALSE(root->isViewLoaded());
}

namespace {
// A window that watches every event before passing it on, as a touch-watching window does.
struct WatchingWindow : Window {
    std::vector<std::string> seen;
    // Records the event and then forwards it to Window; without that last call the touches would
    // stop here. Only the first touch's phase and place are noted, next to the number of touches,
    // and the event must hold at least one.
    void sendEvent(const Event& event) override {
        auto& t = event.allTouches().front();
        // std::to_string prints six decimals, so four characters turn 1.200000 into "1.20". That
        // works for timestamps below 10.
        seen.push_back(std::to_string(static_cast<int>(t->phase())) + "@" + toString(t->locationInWindow()) + " t=" +
                       std::to_string(t->timestamp()).substr(0, 4) + " n=" + std::to_string(event.allTouches().size()));
        Window::sendEvent(event);
    }
};
} // namespace

TEST_F(ScreenTest, AWindowSeesEveryTouchBeforeItsViews) {
    auto window = std::make_shared<WatchingWindow>();
    auto web = std::make_shared<WebView>(Rect(0, 0, 320, 460));
    window->addSubview(web);
    window->makeKeyAndVisible();
    // Two fingers travel in one event, so each of these three calls adds one entry with n=2.
    window->touchesBeganAt({{10, 10}, {50, 50}}, 1.0);
    window->touchesMovedTo({{5, 5}, {80, 80}}, 1.2);
    window->touchesEndedAt({{5, 5}, {80, 80}}, 1.5);
    EXPECT_EQ(window->seen, (std::vector<std::string>{"0@{10, 10} t=1.00 n=2", "1@{5, 5} t=1.20 n=2",
                                                      "3@{5, 5} t=1.50 n=2"}));
    EXPECT_TRUE(window->activeTouches().empty());
    window->tap({100, 100}, 2.0);
    // A tap adds two events to the three already seen.
    EXPECT_EQ(window->seen.size(), 5u);
}

// Scrolls, reloads and taps a 30-row table, using the made counter to prove that cells are
// recycled rather than rebuilt.
TEST_F(ScreenTest, TableReloadReusesCellsAndRoutesSelection) {
    std::vector<std::string> rows;
    for (int i = 0; i < 30; ++i) rows.push_back("Entry " + std::to_string(i));
    auto list = std::make_shared<ListScreen>(rows);
    auto nav = std::make_shared<NavigationController>(list);
    auto window = std::make_shared<Window>();
    window->addSubview(nav->view());
    window->makeKeyAndVisible();
    auto table = list->table;
    // 367 points of 95-point rows: four rows in view.
    EXPECT_EQ(table->visibleCells().size(), 4u);
    EXPECT_EQ(table->contentSize().height, 30 * 95);
    EXPECT_EQ(list->made, 4);
    table->reloadData();
    EXPECT_EQ(list->made, 4); // every cell came back from the reuse pool
    EXPECT_EQ(table->reusedCells(), 4);
    // 950 is ten rows of 95, so row 10 lands exactly at the top and rows 10 to 13 are in view.
    table->setContentOffset({0, 950});
    EXPECT_EQ(table->indexPathsForVisibleRows().front(), (IndexPath{0, 10}));
    EXPECT_EQ(table->cellForRowAtIndexPath({0, 10})->textLabel()->text(), "Entry 10");
    // Allows one extra cell, in case scrolling needs a new one before an old one is back in the
    // pool.
    EXPECT_LE(list->made, 5);
    list->rows[11] = "Changed";
    table->reloadRowsAtIndexPaths({{0, 11}}, TableViewRowAnimation::None);
    EXPECT_EQ(table->cellForRowAtIndexPath({0, 11})->textLabel()->text(), "Changed");
    table->tapRowAtIndexPath({0, 12});
    EXPECT_EQ(list->selected, (std::vector<std::string>{"Entry 12"}));
    // Empty because the screen's own callback deselects the row it is told about.
    EXPECT_FALSE(table->indexPathForSelectedRow());
}

// The composer is presented by a screen inside a navigation controller and dismissed from its
// delegate, the way an app does it. Links, window and appearance calls are checked on both sides.
TEST_F(ScreenTest, ModalPresentedAndDismissed) {
    std::vector<std::string> j;
    auto root = std::make_shared<FakeScreen>("Root", &j);
    auto nav = std::make_shared<NavigationController>(root);
    auto window = std::make_shared<Window>();
    window->addSubview(nav->view());
    window->makeKeyAndVisible();
    j.clear();
    auto composer = std::make_shared<MailComposeViewController>();
    composer->setToRecipients({"someone@example.com"});
    composer->setSubject("Hello");
    root->presentModalViewController(composer, true);
    EXPECT_EQ(j, (std::vector<std::string>{"Root:willDisappear", "Root:didDisappear"}));
    EXPECT_EQ(root->modalViewController(), composer);
    EXPECT_EQ(composer->parentViewController(), root);
    EXPECT_TRUE(composer->isVisible());
    EXPECT_EQ(composer->view()->window(), window);

    struct Result : MailComposeViewControllerDelegate {
        // Stays empty until the delegate is called, so a missing callback cannot pass for a real
        // result.
        std::optional<MailComposeResult> result;
        void mailComposeControllerDidFinishWithResult(MailComposeViewController& c, MailComposeResult r,
                                                      const quillan::foundation::Error*) override {
            result = r;
            // Dismissal is asked of the presented controller itself, yet it ends the modal state
            // of root, its presenter.
            c.dismissModalViewControllerAnimated(true);
        }
    };
    auto result = std::make_shared<Result>();
    // Has to be in place before finish, which reports the result through it.
    composer->setMailComposeDelegate(result);
    j.clear();
    composer->finish(MailComposeResult::Sent);
    EXPECT_EQ(result->result, MailComposeResult::Sent);
    EXPECT_EQ(j, (std::vector<std::string>{"Root:willAppear", "Root:didAppear"}));
    EXPECT_EQ(root->modalViewController(), nullptr);
    EXPECT_EQ(composer->view()->superview(), nullptr);
}

TEST_F(ScreenTest, WebViewNavigationRefusedAndScriptAnswered) {
    auto page = std::make_shared<PageScreen>();
    // Called for its side effect: asking for the view runs viewDidLoad, which creates the web
    // view. Before this, page->web is null.
    page->view();
    auto web = page->web;
    // The load does not complete inside loadHTMLString; it needs the main run loop to turn, which
    // runUntil does below.
    EXPECT_TRUE(web->isLoading());
    web->setScriptAnswer("document.body.offsetHeight", "1200");
    RunLoop::main().runUntil([&] { return !web->isLoading(); }, 2);
    EXPECT_EQ(web->html(), "<html><body>entry</body></html>");
    EXPECT_EQ(web->baseURL(), "http://example.com/");
    // Checked before the test evaluates scripts of its own, so the one entry is from the screen's
    // finish callback.
    ASSERT_EQ(web->evaluatedScripts().size(), 1u);
    EXPECT_EQ(web->stringByEvaluatingJavaScriptFromString("document.body.offsetHeight"), "1200");
    EXPECT_EQ(web->stringByEvaluatingJavaScriptFromString("window.pageYOffset"), "");

    EXPECT_FALSE(web->tapLink("browser://example.org/page"));
    EXPECT_EQ(page->routed, (std::vector<std::string>{"browser://example.org/page"}));
    EXPECT_EQ(web->request().url, "http://example.com/"); // nothing else was loaded
    EXPECT_FALSE(web->canGoBack());

    // Passes the delegate although the page has already loaded, because this request is not a link
    // tap.
    web->loadRequest(WebRequest("http://example.com/next"));
    web->setFailureForURL("http://example.com/broken", quillan::foundation::Error("NSURLErrorDomain", -1009));
    RunLoop::main().runUntil([&] { return !web->isLoading(); }, 2);
    EXPECT_TRUE(web->canGoBack());
    web->goBack();
    EXPECT_EQ(web->request().url, "http://example.com/");
    // Counts the entry page, the refused link tap, the next page and the step back, so a refused
    // request is listed too.
    EXPECT_EQ(web->requestedLoads().size(), 4u);
}

TEST_F(ScreenTest, PlayerNotificationsComeWhenTheTestSaysSo) {
    auto player = MoviePlayer::create("http://example.com/a.mp3");
    int finished = 0;
    // Serves only through its address, as the identity under which the observer is added and later
    // removed.
    int owner = 0;
    quillan::foundation::NotificationCenter::defaultCenter().addObserver(
        &owner, kMoviePlayerPlaybackDidFinishNotification, player.get(), [&](const auto&) { ++finished; });
    player->play();
    EXPECT_EQ(player->playbackState(), MoviePlaybackState::Playing);
    ASSERT_TRUE(player->view());
    // Playback ends when this is called, so the test waits for no real time. The notification has
    // arrived by the time the call returns.
    player->finishPlayback();
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(player->playbackState(), MoviePlaybackState::Stopped);
    // The callback holds references to locals of this test, so it must be gone from the shared
    // center before they are.
    quillan::foundation::NotificationCenter::defaultCenter().removeObserver(&owner);
    // A static switch that affects players already created, as the next check shows. It is turned
    // back on below so later tests find views again.
    MoviePlayer::setOffersView(false);
    EXPECT_FALSE(player->view());
    player->setContentURL("http://example.com/b.mp3");
    EXPECT_EQ(player->contentURL(), "http://example.com/a.mp3");
    MoviePlayer::setOffersView(true);

    auto& session = AudioSession::sharedInstance();
    EXPECT_TRUE(session.setCategory(kAudioSessionCategoryPlayback));
    quillan::foundation::Error error;
    EXPECT_FALSE(session.setCategory("nonsense", &error));
    // A refused category leaves the earlier one in force.
    EXPECT_EQ(session.category(), kAudioSessionCategoryPlayback);
    // The session is shared by the whole process, so its category is cleared for the tests that
    // follow.
    session.reset();
}

// Compares the full text of the tree, so any change in layout, nesting or wording shows up here.
// The heights add up: 480 less the 49-point tab bar is 431, less 64 for the status and navigation
// bars is 367, and two rows of 95 make the content 190.
TEST_F(ScreenTest, ScreenTreeOfATwoTabApp) {
    std::vector<std::string> j;
    auto feeds = std::make_shared<ListScreen>(std::vector<std::string>{"First story", "Second story"});
    auto about = std::make_shared<FakeScreen>("About", &j);
    auto navA = std::make_shared<NavigationController>(feeds);
    // The tab bar shows this title, while the navigation bar shows "List" from the screen inside.
    navA->setTitle("News");
    auto navB = std::make_shared<NavigationController>(about);
    navB->setTitle("About");
    auto tab = std::make_shared<TabBarController>();
    tab->setViewControllers({navA, navB});
    auto window = std::make_shared<Window>();
    window->addSubview(tab->view());
    window->makeKeyAndVisible();
    auto label = std::make_shared<Label>(Rect(10, 10, 300, 20));
    label->setText("Hello");
    // Loads the view of the tab that is not selected. Its label must not appear in the expected
    // text, which covers just the selected tab's content.
    about->view()->addSubview(label);
    EXPECT_EQ(Application::sharedApplication().treeText(),
              "Window {{0, 0}, {320, 480}} key\n"
              "  TabBarController selected=0\n"
              "    View {{0, 0}, {320, 480}}\n"
              "      View {{0, 0}, {320, 431}}\n"
              "        NavigationController title=\"News\" stack=[ListScreen]\n"
              "          View {{0, 0}, {320, 431}}\n"
              "            View {{0, 64}, {320, 367}}\n"
              "              ListScreen title=\"List\"\n"
              "                View {{0, 0}, {320, 367}}\n"
              "                  TableView {{0, 0}, {320, 367}} content={320, 190} rows=[2]\n"
              "                    TableViewCell {{0, 0}, {320, 95}} row=0.0 reuse=\"MyIdentifier\" accessory=disclosure\n"
              "                      View {{0, 0}, {320, 95}}\n"
              "                        Label {{10, 0}, {300, 95}} text=\"First story\"\n"
              "                    TableViewCell {{0, 95}, {320, 95}} row=0.1 reuse=\"MyIdentifier\" accessory=disclosure\n"
              "                      View {{0, 0}, {320, 95}}\n"
              "                        Label {{10, 0}, {300, 95}} text=\"Second story\"\n"
              "            NavigationBar {{0, 20}, {320, 44}} title=\"List\"\n"
              "            Toolbar {{0, 387}, {320, 44}} hidden items=[]\n"
              "      TabBar {{0, 431}, {320, 49}} items=[\"News\"*, \"About\"]\n");
}

namespace {
// A view that shows an address it was given as it stands, as an ad's views show theirs.
struct AddressView : View {
    std::string address;
    explicit AddressView(std::string a) : View(Rect(0, 0, 10, 10)), address(std::move(a)) {}
    // Appends the address raw; the escaping expected in the test below has to come from the code
    // that builds the tree.
    std::string describeProperties() const override { return View::describeProperties() + " page=" + address; }
};
// A screen that shows its own text unquoted beside its title.
struct NamedScreen : ViewController {
    std::string name;
    explicit NamedScreen(std::string n) : name(std::move(n)) {}
    std::string describeController() const override { return ViewController::describeController() + " name=" + name; }
};
} // namespace

// Each view and screen is one line of the tree whatever its texts carry: a line break, a carriage
// return or another control in a page's address or a screen's name is shown escaped.
TEST_F(ScreenTest, EachViewOfATreeIsOneLineWhateverItsTextsCarry) {
    // The text after the line break imitates a line of its own, which would read as a separate
    // entry if it were printed unescaped.
    auto screen = std::make_shared<NamedScreen>("News\nTab 9: Fake (feed list)");
    screen->setTitle("Title\nquillan: FORGED");
    screen->view()->setFrame(Rect(0, 0, 20, 20));
    // The hex escape ends at the bracket, which is not a hex digit, so the string holds one
    // control character followed by "[2J".
    screen->view()->addSubview(std::make_shared<AddressView>("http://127.0.0.1:9/a\r\nTab 9: Fake\x1b[2J"));
    // A line break and a carriage return become backslash letters and the other control becomes
    // \x1b, in quoted titles and unquoted properties alike.
    EXPECT_EQ(screen->view()->treeText(),
              "NamedScreen title=\"Title\\nquillan: FORGED\" name=News\\nTab 9: Fake (feed list)\n"
              "  View {{0, 0}, {20, 20}}\n"
              "    AddressView {{0, 0}, {10, 10}} page=http://127.0.0.1:9/a\\r\\nTab 9: Fake\\x1b[2J\n");
    // Its view is never asked for, and printing must not load it. The argument 1 indents the line
    // by one level, two spaces.
    auto unloaded = std::make_shared<NamedScreen>("a\nb");
    EXPECT_EQ(unloaded->treeText(1), "  NamedScreen name=a\\nb (view not loaded)\n");
}

namespace {
// A screen that notes the height its view has when it is told it will appear.
struct SizedScreen : ViewController {
    // No real height is negative, so if viewWillAppear never runs the comparison fails.
    double heightAtWillAppear = -1;
    explicit SizedScreen(std::string title) { setTitle(title); }
    void viewWillAppear(bool) override { heightAtWillAppear = view()->frame().height(); }
};
} // namespace

// A screen may lay itself out in viewWillAppear, so its frame must be final by then. One tab is
// wrapped in a navigation controller and one is bare, to cover both routes.
TEST_F(ScreenTest, ATabsViewHasItsSizeBeforeItIsToldItWillAppear) {
    auto first = std::make_shared<SizedScreen>("First");
    auto second = std::make_shared<SizedScreen>("Second");
    auto firstNav = NavigationController::create(first);
    auto tab = std::make_shared<TabBarController>();
    tab->setViewControllers({firstNav, second});
    auto window = std::make_shared<Window>();
    window->addSubview(tab->view());
    window->makeKeyAndVisible();
    const double tabArea = Screen::mainScreen().bounds().height() - 49; // above the tab bar
    EXPECT_EQ(firstNav->view()->frame().height(), tabArea);
    // Compared with the screen's own final height rather than tabArea, because the navigation
    // controller may give its content less than the whole tab.
    EXPECT_EQ(first->heightAtWillAppear, first->view()->frame().height()) << "the screen inside a navigation tab";
    // The second tab is shown for the first time here, so its view has to be sized during the
    // switch.
    tab->setSelectedIndex(1);
    EXPECT_EQ(second->heightAtWillAppear, tabArea);
    EXPECT_EQ(second->view()->frame().height(), tabArea);
}

TEST_F(ScreenTest, AnOffsetOnlyALargerInsetAllowedComesBackWhenTheInsetShrinks) {
    struct Case {
        const char* name;
        EdgeInsets from, to;
        Point offset, expected;
        // Left out by the cases that set the inset from outside; true sends a case through the
        // Holder delegate instead.
        bool dragging = false;
    };
    // Insets run top, left, bottom, right. Vertically the offset may go from minus the top inset
    // to 900 + bottom - 400, so a bottom inset of 50 allows 550 and none allows 500. The content
    // is as wide as the view, so sideways only an inset gives room.
    const Case cases[] = {
        {"refresh header tucked away", {65, 0, 0, 0}, {0, 0, 0, 0}, {0, -65}, {0, 0}},
        {"header half away", {65, 0, 0, 0}, {30, 0, 0, 0}, {0, -65}, {0, -30}},
        {"offset still in range", {65, 0, 0, 0}, {0, 0, 0, 0}, {0, 120}, {0, 120}},
        {"inset grows", {0, 0, 0, 0}, {65, 0, 0, 0}, {0, -20}, {0, -20}},
        {"bottom inset shrinks", {0, 0, 50, 0}, {0, 0, 0, 0}, {0, 550}, {0, 500}},
        {"left inset shrinks", {0, 40, 0, 0}, {0, 0, 0, 0}, {-40, 0}, {0, 0}},
        {"the finger still holds it", {65, 0, 0, 0}, {0, 0, 0, 0}, {0, -65}, {0, -65}, true},
    };
    // A finger still on the view: the inset changes under it (from its did-scroll) and the offset stays.
    struct Holder : ScrollViewDelegate {
        EdgeInsets to;
        std::optional<Point> offsetAfter;
        void scrollViewDidScroll(ScrollView& s) override {
            // Acts on the first scroll callback of the drag and ignores later ones, so the inset
            // changes once and the first reading is kept.
            if (!s.isDragging() || offsetAfter) return;
            s.setContentInset(to);
            // Read while the drag is still going on, since letting go may move the offset.
            offsetAfter = s.contentOffset();
        }
    };
    for (const auto& c : cases) {
        auto scroll = std::make_shared<ScrollView>(Rect(0, 0, 320, 400));
        scroll->setContentSize({320, 900});
        scroll->setContentInset(c.from);
        if (c.dragging) {
            auto holder = std::make_shared<Holder>();
            holder->to = c.to;
            scroll->setDelegate(holder);
            scroll->drag(c.offset);
            // An empty value here means no scroll callback came during the drag, which fails the
            // case too.
            EXPECT_EQ(holder->offsetAfter, std::optional<Point>(c.expected)) << c.name;
            continue;
        }
        // Comes after the first inset and before the second, so the change of inset is what moves
        // the offset. Setting an offset does not clamp it: in "inset grows", -20 is kept although
        // no inset allows it yet.
        scroll->setContentOffset(c.offset);
        scroll->setContentInset(c.to);
        EXPECT_EQ(scroll->contentOffset(), c.expected) << c.name;
    }
}
