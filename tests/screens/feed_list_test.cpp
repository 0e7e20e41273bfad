/*
 * Exercises the feed list screen as a user would meet it: stored rows, first fetch, pull to
 * refresh, ad slot, row layout and what a tap opens. The fixture gives each test an emptied data
 * store, a bundle with its own plist and a loopback server that answers from a table of canned
 * replies. A test usually stores a feed, builds the list inside a navigation controller, makes it
 * appear, then turns the main run loop until the fetch ends. Network state is set before an
 * appearance to decide whether a fetch starts by itself. Opened screens go to recording routes, so
 * routing is checked as strings.
 */
#include "screens_fixture.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "src/ads/banzo/BanzoWire.h"
#include "src/content/FeedService.h"
#include "src/core/GlobalVariables.h"
#include "src/screens/FeedTableViewController.h"
#include "tests/support/LoopbackHTTPServer.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

using namespace quillan;
using namespace quillan::screens;
using test::HTTPServerReply;
using test::LoopbackHTTPServer;

namespace {

// A server reply that never comes: the connection stays open and silent.
HTTPServerReply silentReply() {
    HTTPServerReply reply;
    reply.silent = true;
    return reply;
}

// Builds a well-formed feed whose titles, "Story 0", "Story 1" and so on, match those storedFeed()
// gives by default. Tests that must tell fetched rows from stored ones therefore use different
// counts.
std::string rss(int items) {
    std::string out = R"(<?xml version="1.0"?><rss version="2.0"><channel><title>T</title><link>http://a/</link>)";
    for (int i = 0; i < items; ++i)
        out += "<item><guid>g" + std::to_string(i) + "</guid><title>Story " + std::to_string(i) +
               "</title><description>About it</description></item>";
    return out + "</channel></rss>";
}

// Records what the list opens instead of the entry screen and the browser.
class RecordingRoutes : public FeedListRoutes {
public:
    // The log text names the row, then adds " player" and " buttons" only when those were asked
    // for, so "entry 0 buttons" means row 0, no player, with a segmented control. The returned
    // screen is titled "entry" so a test can recognise it on top of the stack.
    std::shared_ptr<ui::ViewController> entryScreen(const std::shared_ptr<content::Feed>&, int storyIndex,
                                                    bool showMediaPlayer,
                                                    const std::shared_ptr<ui::SegmentedControl>& buttons,
                                                    const foundation::Dictionary& module) override {
        // One module is kept per entry screen, while `opened` also receives browser and show
        // records. Indexes in the two vectors match only as long as entries are all that was
        // opened.
        modules.push_back(module);
        opened.push_back("entry " + std::to_string(storyIndex) + (showMediaPlayer ? " player" : "") +
                         (buttons ? " buttons" : ""));
        auto screen = std::make_shared<ui::ViewController>();
        screen->setTitle("entry");
        return screen;
    }
    // The title part is added only when the route carries one, so its absence from the record
    // shows that none was passed.
    std::shared_ptr<ui::ViewController> webpageScreen(const WebpageRoute& route) override {
        opened.push_back("browser " + route.entryURL + " " + std::to_string(route.storyIndex) + " " +
                         route.parentController + (route.title ? " title=" + *route.title : ""));
        auto screen = std::make_shared<ui::ViewController>();
        screen->setTitle("browser");
        return screen;
    }
    void showWebPageView(const std::shared_ptr<ui::ViewController>&) override { opened.push_back("show"); }
    std::vector<std::string> opened;
    std::vector<foundation::Dictionary> modules; // handed with each entry screen
};

class FeedListTest : public ScreensTest {
protected:
    // The bundle directory is saved before useConfiguration() replaces it, since TearDown() has to
    // put it back. The configuration and the routes are in place before any list is built.
    void SetUp() override {
        ScreensTest::SetUp();
        savedBundle = foundation::bundleDirectory();
        // Closing, wiping and reopening the store drops what an earlier test or table case saved.
        // Without it a list could show rows left under the same feed key.
        content::DataStore::shutdown();
        content::DataStore::wipeout();
        content::DataStore::initializeDataStore();
        useConfiguration({});
        routes = std::make_shared<RecordingRoutes>();
        FeedTableViewController::setRoutes(routes);
        server.setHandler([this](const test::HTTPServerRequest& r) {
            // The lock pairs with the one in reply(): server threads look up here while the test
            // thread may be replacing an answer. The reply is returned by value, so nothing refers
            // into the map after the lock is released.
            std::lock_guard lock(mutex);
            auto it = replies.find(r.target);
            return it == replies.end() ? HTTPServerReply::status_(404, "Not Found", "missing") : it->second;
        });
    }
    void TearDown() override {
        // Tests that already reset `nav` are skipped here. The others get their disappearance
        // while the routes, store and server still exist.
        if (nav) disappear();
        FeedTableViewController::setRoutes(nullptr);
        // The predicate is never true, so this simply turns the loop for 0.05 seconds, letting
        // work that is already queued run before the store closes.
        foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
        content::DataStore::shutdown();
        foundation::setBundleDirectory(savedBundle);
        core::GlobalVariables::resetForTesting();
        ScreensTest::TearDown();
        // The server's threads read `replies`, which goes before the server would.
        server.stop();
    }

    // Writes a new bundle holding only global.plist and makes the globals start over from it.
    // `root` is for keys that sit beside "configuration" at the top level. Call it before
    // makeList(), so the list is built under the new settings. A failed ASSERT here returns from
    // this helper only; the calling test goes on.
    void useConfiguration(const foundation::Dictionary& configuration, foundation::Dictionary root = {}) {
        std::string bundle = foundation::temporaryDirectory() + "/feedlist-bundle";
        std::filesystem::remove_all(bundle);
        // The directory around copyPath() goes too, so that no copy from a previous configuration
        // outlives the bundle it came from.
        std::filesystem::remove_all(std::filesystem::path(core::GlobalVariables::copyPath()).parent_path());
        std::filesystem::create_directories(bundle);
        // An empty dictionary leaves the key out of the plist altogether, which is how the ad slot
        // table gets its "both absent" case.
        if (!configuration.empty()) root.set("configuration", configuration);
        ASSERT_TRUE(foundation::PropertyList::writeFile(foundation::Value(root), bundle + "/global.plist",
                                                        foundation::PropertyListFormat::XML));
        foundation::setBundleDirectory(bundle);
        core::GlobalVariables::resetForTesting();
    }

    // May be called again in the middle of a test: the new answer replaces the old one for
    // requests that arrive afterwards.
    void reply(const std::string& path, HTTPServerReply r) {
        std::lock_guard lock(mutex);
        replies[path] = std::move(r);
    }

    // Replaces the fixture's current list and navigation controller. Calling nav->view() builds
    // the views, but nothing is fetched until appear(), so a test can still change the network
    // state in between.
    std::shared_ptr<FeedTableViewController> makeList(const std::string& path = "/news.xml",
                                                      const std::string& title = "Top News") {
        list = FeedTableViewController::create(server.url(path), title);
        nav = std::make_shared<ui::NavigationController>(list);
        nav->view();
        return list;
    }
    // Sends the begin and end of an appearance through the navigation controller, which passes
    // them to the list on top. The second argument asks for no animation.
    void appear() {
        nav->beginAppearance(true, false);
        nav->endAppearance(false);
    }
    // Turns the loop briefly after the screen has gone, so callbacks queued by the departure run
    // before the caller checks or destroys anything.
    void disappear() {
        nav->beginAppearance(false, false);
        nav->endAppearance(false);
        foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
    }
    // Waits until the screen's fetch has reported (the header rests again).
    bool settle() {
        // Gives false if 30 seconds pass, hence the ASSERT_TRUE around its calls. When no fetch is
        // running, as after appearing offline, it is true at once.
        return foundation::RunLoop::main().runUntil([&] { return !list->reloading(); }, 30);
    }

    // Saves a feed under `key`, whose default equals makeList()'s default title; that is how the
    // list finds its stored copy. Only entry 0 takes `firstTitle`. With 2 entries and "Linked
    // Story" the rows are "Linked Story" and "Story 1".
    std::shared_ptr<content::Feed> storedFeed(int entries, const std::string& firstTitle = "Story 0",
                                              const std::string& key = "Top News") {
        auto store = content::DataStore::defaultStore();
        auto feed = store->createObjectOfClass<content::Feed>();
        feed->setKey(key);
        for (int i = 0; i < entries; ++i) {
            auto entry = store->createObjectOfClass<content::Entry>();
            entry->setTitle(i == 0 ? firstTitle : "Story " + std::to_string(i));
            // The order equals the loop index, so entry(row) and the table's row numbers speak of
            // the same entry.
            entry->setOrder(i);
            entry->setFeed(feed);
        }
        store->save();
        return feed;
    }
    // Needs a list that already has its feed, so call it after appear(). A row past the end throws
    // std::out_of_range.
    std::shared_ptr<content::Entry> entry(int row) { return list->feed()->entriesInOriginalOrder().at(row); }
    // Attaches the link to the live entry without saving the store. A `type` of nullopt leaves the
    // link untyped, which lets a test route by address alone.
    void addLink(const std::shared_ptr<content::Entry>& e, const std::string& href, std::optional<std::string> type) {
        auto link = content::DataStore::defaultStore()->createObjectOfClass<content::EntryLink>();
        link->setHref(href);
        link->setType(std::move(type));
        link->setOrder(0);
        link->setEntry(e);
    }

    // This first handler uses no fixture member, because `mutex` and `replies` below are
    // constructed after the server. SetUp() installs the one that reads them.
    LoopbackHTTPServer server{[](const test::HTTPServerRequest&) { return HTTPServerReply::status_(404, "Not Found"); }};
    std::mutex mutex;
    std::map<std::string, HTTPServerReply> replies;
    std::shared_ptr<RecordingRoutes> routes;
    std::shared_ptr<FeedTableViewController> list;
    std::shared_ptr<ui::NavigationController> nav;
    std::string savedBundle;
};

// Compares each coordinate by itself, so a failure names the one that is off. The tolerance only
// absorbs floating-point rounding.
void expectNear(const ui::Rect& actual, const ui::Rect& expected) {
    EXPECT_NEAR(actual.x(), expected.x(), 1e-9);
    EXPECT_NEAR(actual.y(), expected.y(), 1e-9);
    EXPECT_NEAR(actual.width(), expected.width(), 1e-9);
    EXPECT_NEAR(actual.height(), expected.height(), 1e-9);
}

// Counts every /news.xml request since the server started, not since the last call. A test that
// loops over cases must subtract the count it took beforehand.
int feedRequests(const LoopbackHTTPServer& server) {
    int n = 0;
    for (const auto& r : server.receivedRequests()) n += r.target == "/news.xml";
    return n;
}

} // namespace

// ---- the first fetch ------------------------------------------------------------------------------

TEST_F(FeedListTest, ShowsTheStoredFeedAndFetchesOncePerLifeUntilOneSucceeds) {
    using Kind = LoadOutcome::Kind;
    struct Case {
        const char* name;
        bool online;
        int status;
        // Separates the three behaviours: 1 means the second appearance was satisfied by the first
        // fetch, 2 means it tried again, 0 means neither asked the server.
        int requestsAfterTwoAppearances;
        Kind outcome; // what the list says became of its load
    };
    const Case cases[] = {
        {"success: no refetch", true, 200, 1, Kind::Loaded},
        {"failure: refetch at the next appearance", true, 500, 2, Kind::Failed},
        {"offline: no fetch at all", false, 200, 0, Kind::NotLoaded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        content::DataStore::shutdown();
        content::DataStore::wipeout();
        content::DataStore::initializeDataStore();
        // Two rows are stored while the server offers three, so the row count alone tells which
        // copy the table shows.
        storedFeed(2);
        reply("/news.xml", c.status == 200 ? HTTPServerReply::ok(rss(3)) : HTTPServerReply::status_(c.status, "Oops"));
        // The server lives through all cases, so its count grows: it stands at 0, 1 and 3 before
        // the three cases, and the differences are 1, 2 and 0.
        int before = feedRequests(server);
        setNetwork(c.online, false);
        makeList();
        for (int i = 0; i < 2; ++i) {
            appear();
            if (i == 0) {
                ASSERT_TRUE(list->feed());
                EXPECT_EQ(list->tableView()->numberOfRowsInSection(0), 2); // the stored copy at once
            }
            // The fetch must finish before the screen leaves, because leaving cancels it and the
            // case would then measure a cancelled load instead of its own outcome.
            ASSERT_TRUE(settle());
            disappear();
        }
        EXPECT_EQ(feedRequests(server) - before, c.requestsAfterTwoAppearances);
        EXPECT_EQ(list->didOnloadRefresh(), c.online && c.status == 200);
        const LoadOutcome outcome = list->loadOutcome();
        EXPECT_EQ(outcome.kind, c.outcome) << outcome.reason;
        if (c.outcome == Kind::Failed) {
            EXPECT_EQ(outcome.address, server.url("/news.xml"));
        }
        // Compares two booleans, so it holds both ways: offline must be reported as waiting for
        // the network, and an online case must not be.
        EXPECT_EQ(outcome.waits == LoadOutcome::Waits::Network, !c.online);
        if (c.online && c.status == 200) {
            // A third appearance shows that the three fetched rows have taken the place of the two
            // stored ones.
            appear();
            EXPECT_EQ(list->tableView()->numberOfRowsInSection(0), 3);
            EXPECT_EQ(list->rowsText(), "Story 0 | no thumbnail\nStory 1 | no thumbnail\nStory 2 | no thumbnail\n");
            disappear();
        }
        // With `nav` empty, TearDown() does not send a second disappearance to a list that has
        // already left.
        nav.reset();
    }
}

// A feed of malformed XML: the rows the parser recovered stay, and the load failed with its first
// error; a well-formed copy loads.
TEST_F(FeedListTest, AMalformedFeedIsAFailedLoadThatKeepsTheRowsItCouldRead) {
    reply("/news.xml", HTTPServerReply::ok("<?xml version=\"1.0\"?>\n<rss version=\"2.0\"><channel><title>T</title>\n"
                                           "<item><title>Kept one</title></item>\n"
                                           "<item><title>Kept two</title></channel></rss>\n"));
    makeList();
    appear();
    ASSERT_TRUE(settle());
    const std::vector<std::string> lines = list->summaryLines();
    for (const char* row : {"- Kept one", "- Kept two"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), row), lines.end()) << foundation::componentsJoinedByString(lines, "\n");
    const LoadOutcome outcome = list->loadOutcome();
    EXPECT_EQ(outcome.kind, LoadOutcome::Kind::Failed);
    EXPECT_EQ(outcome.address, server.url("/news.xml"));
    EXPECT_EQ(outcome.reason, "the feed is malformed XML (line 4: Opening and ending tag mismatch: item line 4 and "
                              "channel): the rows are what could be read");
    EXPECT_EQ(list->malformedFeed(), "line 4: Opening and ending tag mismatch: item line 4 and channel");

    // The screen stays up, so the reload comes from refreshEntries() rather than a new appearance.
    // The wait is for the old parse error to clear, which only the well-formed copy brings about.
    reply("/news.xml", HTTPServerReply::ok(rss(1)));
    list->refreshEntries();
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return list->malformedFeed().empty(); }, 30));
    EXPECT_EQ(list->loadOutcome().kind, LoadOutcome::Kind::Loaded);
    disappear();
}

// A list says "loaded" only once its feed came: never shown (covered, say), it asked for nothing;
// shown, it is loading until the reply; leaving the screen cancels the fetch, and its stored rows
// are not a load of this run.
TEST_F(FeedListTest, AListSaysLoadedOnlyOnceItsFeedCame) {
    HTTPServerReply late = HTTPServerReply::ok(rss(2));
    // Half a second keeps the fetch in flight long enough to observe Loading, and outlasts the
    // 0.05 seconds that disappear() turns the loop, so the cancellation comes before the reply.
    late.delay = 0.5;
    reply("/news.xml", late);
    makeList();
    EXPECT_EQ(list->loadOutcome().kind, LoadOutcome::Kind::NotLoaded);
    EXPECT_EQ(list->loadOutcome().reason, "the list was not on screen to load its feed");
    appear();
    EXPECT_EQ(list->loadOutcome().kind, LoadOutcome::Kind::Loading);
    EXPECT_EQ(list->loadOutcome().address, server.url("/news.xml"));
    disappear();
    ASSERT_TRUE(settle());
    // A cancelled fetch counts as not loaded, not as failed. It also does not use up the first
    // fetch: the next appearance asks again and succeeds.
    EXPECT_EQ(list->loadOutcome().kind, LoadOutcome::Kind::NotLoaded);
    appear();
    ASSERT_TRUE(settle());
    EXPECT_EQ(list->loadOutcome().kind, LoadOutcome::Kind::Loaded);
    EXPECT_EQ(list->tableView()->numberOfRowsInSection(0), 2);
}

// A feed module with no url: the list says it loaded nothing and why, rather than "(no entries)".
TEST_F(FeedListTest, AFeedModuleWithoutAnAddressSaysSo) {
    // Built by hand because makeList() would prefix the server's address, and this case needs a
    // truly empty one.
    list = FeedTableViewController::create("", "Nowhere");
    nav = std::make_shared<ui::NavigationController>(list);
    nav->view();
    // The capture has to exist before appear(), or the message about the missing url could be
    // logged before anyone listens.
    foundation::LogCapture log;
    appear();
    const LoadOutcome outcome = list->loadOutcome();
    EXPECT_EQ(outcome.kind, LoadOutcome::Kind::NotLoaded);
    EXPECT_EQ(outcome.reason, "this feed module has no url: there is nothing to load");
    const std::vector<std::string> lines = list->summaryLines();
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "(no entries)"), lines.end());
    EXPECT_TRUE(log.contains("The feed module \"Nowhere\" has no url")) << log.text();
}

// ---- pull to refresh ------------------------------------------------------------------------------

TEST_F(FeedListTest, PullThresholdTable) {
    // Holding and releasing treat the threshold differently. The arrow turns only beyond 65
    // points, while a release already fetches at exactly 65. So -64.9 does neither, -65.0 fetches
    // with the arrow unturned, and -65.1 does both.
    struct Case {
        double y;
        int status;   // while held there
        bool flipped; // the arrow
        bool fetches; // on release
    };
    const Case cases[] = {
        {-64.9, kRefreshStatusPullToRefresh, false, false},
        {-65.0, kRefreshStatusPullToRefresh, false, true},
        {-65.1, kRefreshStatusReleaseToRefresh, true, true},
    };
    // No answer ever comes, so the checks after a release see a fetch that is certainly still
    // running.
    reply("/news.xml", silentReply());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.y);
        makeList();
        setNetwork(false, false); // no first fetch: the header rests
        appear();
        // Back online only after the appearance: the release needs a network to start a fetch, and
        // going online here does not start one by itself.
        setNetwork(true, false);
        list->hideProgressBar(); // as after a finished fetch: the arrow may turn
        auto table = list->tableView();
        auto header = list->refreshHeaderView();
        // The application object is shared by all cases, so the indicator is switched off before
        // the release is measured.
        ui::Application::sharedApplication().setNetworkActivityIndicatorVisible(false);
        // The small pull to -10 first puts the header into its pull state. At exactly -65 the
        // status is left as it was, as the next test shows from the other side, so without this
        // step the -65.0 case would depend on the header's earlier state.
        for (double y : {-10.0, c.y}) {
            table->setContentOffset({0, y});
            list->scrollViewDidScroll(*table);
        }
        EXPECT_EQ(header->currentStatus(), c.status);
        EXPECT_EQ(header->isFlipped(), c.flipped);
        // The false argument says the table will not go on decelerating, so this call is the whole
        // release.
        list->scrollViewDidEndDragging(*table, false);
        EXPECT_EQ(list->reloading(), c.fetches);
        EXPECT_EQ(ui::Application::sharedApplication().isNetworkActivityIndicatorVisible(), c.fetches);
        EXPECT_EQ(list->theFeedService()->outstandingRequestCount(), c.fetches ? 1u : 0u);
        EXPECT_EQ(header->currentStatus(), c.fetches ? kRefreshStatusLoading : c.status);
        // During a fetch the table keeps a 60 point top inset, which leaves room for the header;
        // without a fetch the inset stays 0.
        EXPECT_EQ(table->contentInset().top, c.fetches ? 60 : 0);
        disappear();
        nav.reset();
    }
}

// Moves back through the threshold without releasing. The status turns at -65.1, is kept at
// exactly -65.0 and only falls back at -64.9, so a finger resting on the boundary does not make
// the header flicker.
TEST_F(FeedListTest, PulledStatusBeforeReleaseFlipsOnlyPastTheThreshold) {
    makeList();
    setNetwork(false, false);
    appear();
    setNetwork(true, false);
    list->hideProgressBar();
    auto header = list->refreshHeaderView();
    list->tableView()->setContentOffset({0, -65.1});
    list->scrollViewDidScroll(*list->tableView());
    EXPECT_EQ(header->currentStatus(), kRefreshStatusReleaseToRefresh);
    EXPECT_TRUE(header->isFlipped());
    list->tableView()->setContentOffset({0, -65.0});
    list->scrollViewDidScroll(*list->tableView());
    EXPECT_EQ(header->currentStatus(), kRefreshStatusReleaseToRefresh); // -65 is not inside the pull band
    list->tableView()->setContentOffset({0, -64.9});
    list->scrollViewDidScroll(*list->tableView());
    EXPECT_EQ(header->currentStatus(), kRefreshStatusPullToRefresh);
    EXPECT_FALSE(header->isFlipped());
}

TEST_F(FeedListTest, ReleasingWhileLoadingStartsNothing) {
    reply("/news.xml", silentReply());
    makeList();
    appear(); // the first fetch runs and never answers
    ASSERT_TRUE(list->reloading());
    // Waiting until the server has seen the request rules out a fetch that is merely queued when
    // the drag happens.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return feedRequests(server) == 1; }, 10));
    // The running fetch already holds the indicator, so the count is compared with this baseline
    // and not with zero.
    int activity = ui::Application::sharedApplication().networkActivityIndicatorOnCount();
    // 80 points is well past the threshold of 65, so an idle list would start a fetch here. The
    // outstanding count staying at 1 shows that this one did not.
    list->tableView()->drag({0, -80});
    EXPECT_EQ(ui::Application::sharedApplication().networkActivityIndicatorOnCount(), activity);
    EXPECT_EQ(list->theFeedService()->outstandingRequestCount(), 1u);
}

TEST_F(FeedListTest, ReleasingOfflineResetsTheHeaderAfterOneSecond) {
    // With a virtual clock the one-second delay moves only when the test advances it, which makes
    // both sides of the deadline exact.
    foundation::Clock::useVirtual(foundation::Date{1000});
    makeList();
    setNetwork(false, false);
    appear();
    list->hideProgressBar();
    auto header = list->refreshHeaderView();
    // Passes through a small pull before the long one, then lets go, so the header goes through
    // its normal states before it finds there is no network.
    list->tableView()->dragThrough({{0, -10}, {0, -80}});
    EXPECT_FALSE(list->reloading());
    EXPECT_EQ(header->currentStatus(), kRefreshStatusNoNetwork);
    EXPECT_TRUE(header->isFlipped());
    list->tableView()->setContentInset({60, 0, 0, 0}); // something to reset
    // 0.9 seconds is short of the delay and 0.9 + 0.2 = 1.1 is beyond it. The loop is turned after
    // each step, so a reset that was due would have had its chance to run.
    foundation::Clock::advance(0.9);
    foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
    EXPECT_TRUE(header->isFlipped());
    foundation::Clock::advance(0.2);
    foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
    EXPECT_FALSE(header->isFlipped());
    EXPECT_FALSE(header->activityView()->isAnimating());
    // The reset turns the arrow back and clears the inset, but the message stays on the label.
    EXPECT_EQ(header->statusLabel()->text(), "No Network Connection");
    EXPECT_EQ(list->tableView()->contentInset(), (ui::EdgeInsets{}));
    EXPECT_EQ(ui::Application::sharedApplication().networkActivityIndicatorOnCount(), 0);
}

// ---- the ad slot ----------------------------------------------------------------------------------

TEST_F(FeedListTest, AdSlotTable) {
    // A missing setting and an empty one differ: with both keys absent the list still gets a slot,
    // while either key set to an empty string removes it.
    struct Case {
        const char* name;
        foundation::Dictionary configuration;
        bool slot;
    };
    const Case cases[] = {
        {"both absent", {}, true},
        {"type empty", {{"ad_type", ""}, {"ad_tag", "pub"}}, false},
        {"tag empty", {{"ad_type", "banzo"}, {"ad_tag", ""}}, false},
        {"both set", {{"ad_type", "banzo"}, {"ad_tag", "pub"}}, true},
    };
    setNetwork(false, false);
    // The Banzo banner's requests go to a closed loopback port.
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    defaults->setString("http://127.0.0.1:9", banzo::kBanzoAdServerSetting);
    defaults->setString("http://127.0.0.1:9", banzo::kBanzoStaticHostSetting);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before makeList(), because each case needs a list created under its own ad
        // settings.
        useConfiguration(c.configuration);
        makeList();
        appear();
        ASSERT_EQ(list->adManager() != nullptr, c.slot);
        EXPECT_EQ(list->tableView()->frame(), ui::Rect(0, 0, 320, 367));
        if (c.slot) {
            EXPECT_EQ(list->adManager()->identifier(), "Top_News");
            EXPECT_EQ(list->adManager()->view()->superview(), nullptr); // nothing loaded yet
            // Called directly in place of an ad that loaded. It puts the banner into the list's
            // view and takes its height off the table: 367 - 49 = 318, which is also where the
            // banner's top edge lies.
            list->adManager()->bannerInPlace();
            EXPECT_EQ(list->adManager()->view()->superview(), list->view());
            EXPECT_EQ(list->tableView()->frame(), ui::Rect(0, 0, 320, 318));
            EXPECT_EQ(list->adManager()->view()->frame(), ui::Rect(0, 318, 320, 49));
            // Orientation 3 gives the 480 wide layout, where the navigation bar is hidden as well;
            // orientation 1 must bring the bar back.
            ui::Device::currentDevice().setOrientation(3);
            list->resize();
            EXPECT_EQ(list->tableView()->frame(), ui::Rect(0, 0, 480, 251));
            EXPECT_TRUE(nav->isNavigationBarHidden());
            ui::Device::currentDevice().setOrientation(1);
            list->resize();
            EXPECT_FALSE(nav->isNavigationBarHidden());
        }
        // The list drops its ad manager on disappearing, so a reference is kept here to check that
        // the banner's view was also taken out of its superview. It is null in the cases without a
        // slot.
        auto banner = list->adManager();
        disappear();
        EXPECT_EQ(list->adManager(), nullptr);
        if (banner) {
            EXPECT_EQ(banner->view()->superview(), nullptr);
        }
        nav.reset();
    }
}

// The feed list's placement is its title with blanks as "_" (Mirabel's view waits, its cache empty);
// the custom page's banner, once in place, shows in the screen's tree and its summary line says
// what the page's script left.
TEST_F(FeedListTest, BannerOfTheConfiguredNetwork) {
    setNetwork(true, false);
    useConfiguration({{"ad_type", "mirabel"}, {"ad_tag", "m-1"}});
    makeList("/news.xml", "Harbour Town News");
    appear();
    ASSERT_TRUE(list->adManager());
    EXPECT_EQ(list->adManager()->identifier(), "Harbour_Town_News");
    EXPECT_EQ(list->adManager()->bannerRequest().slotName, "iphone_Harbour_Town_News");
    EXPECT_EQ(list->summaryLines().back(), "banner: AdsViewController \u203a MirabelAdView (mirabel): waiting for an ad");
    disappear();
    nav.reset();

    useConfiguration({{"ad_type", "custom"}, {"ad_tag", "pub"}});
    // Written after useConfiguration(), which deletes and recreates the bundle directory, and
    // before the list is built. The temporary stream closes at the end of the statement, so the
    // page is complete on disk by then.
    std::ofstream(foundation::bundleDirectory() + "/custom_ad_tag.html")
        << "<p id=line></p><script>document.getElementById('line').innerHTML = 'Ferry times inside';</script>";
    makeList();
    appear();
    auto banner = list->adManager();
    ASSERT_TRUE(banner && banner->customAdView());
    // The banner joins the list's view only once its page has loaded, so the frame and tree checks
    // below have to wait for this.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return banner->adLoaded(); }, 10));
    EXPECT_EQ(banner->view()->superview(), list->view());
    EXPECT_EQ(list->tableView()->frame(), ui::Rect(0, 0, 320, 318));
    const std::string tree = nav->treeText();
    EXPECT_NE(tree.find("AdsViewController"), std::string::npos) << tree;
    EXPECT_NE(tree.find("CustomAdView"), std::string::npos) << tree;
    // The paragraph is empty in the file, so finding this text proves that the page's script ran.
    EXPECT_NE(tree.find("text=\"Ferry times inside\""), std::string::npos) << tree;
    EXPECT_EQ(list->summaryLines().back(),
              "banner: AdsViewController \u203a CustomAdView (custom): \"Ferry times inside\"");
    // The local reference is dropped before the disappearance, so the weak pointer expires only if
    // the list and the views let go of the banner too. A reference cycle would keep it alive and
    // fail the check.
    std::weak_ptr<ads::AdsViewController> gone = banner;
    banner.reset();
    disappear();
    EXPECT_TRUE(gone.expired());
}

// ---- rows -----------------------------------------------------------------------------------------

TEST_F(FeedListTest, CellLayoutTable) {
    // Rounded line heights decide the split: 1.2 * 21 = 25.2 gives 25 and one line, 1.2 * 22 =
    // 26.4 gives 26 and two, which moves the summary from y 27 to 42 and cuts it from 3 lines to
    // 2. A thumbnail moves the text from x 10 to 85, or to 58 in a search timeline, with the right
    // edge at 285 both times: 85 + 200 and 58 + 227. Editing adds 35 to x and keeps the summary
    // 280 wide.
    struct Case {
        const char* name;
        double fontSize; // bold: one line is round(1.2 * size) high
        bool thumbnail;
        bool editing;
        const char* type;
        ui::Rect headline, summary;
        int headlineLines, summaryLines;
        bool headlineHidden;
    };
    // Cell 320 wide: text width 280; "Short" fits one line in every case (widths round up).
    const Case cases[] = {
        {"25 points: one line", 21, false, false, "", {10, 5, 58, 25}, {10, 27, 280, 50}, 1, 3, false},
        {"26 points: two lines", 22, false, false, "", {10, 5, 61, 26}, {10, 42, 280, 40}, 2, 2, false},
        {"with a thumbnail", 15, true, false, "", {85, 5, 200, 18}, {85, 27, 200, 50}, 1, 3, false},
        {"while editing", 15, false, true, "", {45, 5, 42, 18}, {45, 27, 280, 50}, 1, 3, false},
        {"search timeline, thumbnail", 15, true, false, "twitterSearch", {58, 5, 227, 18}, {58, 27, 227, 50}, 1, 3, false},
        {"user timeline", 15, false, false, "twitterUserTimeline", {10, 5, 42, 18}, {10, 5, 280, 70}, 1, 5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = content::DataStore::defaultStore();
        auto e = store->createObjectOfClass<content::Entry>();
        e->setTitle("Short");
        e->setFormattedDescription("About it");
        // Tests the first character, so an empty string in the table leaves the entry without a
        // type.
        if (*c.type) e->setType(std::string(c.type));
        // The reference has no image behind it: its presence alone is enough to make the cell
        // leave room for a thumbnail.
        if (c.thumbnail) e->setThumbnailImage(store->createObjectOfClass<content::EntryImageReference>());
        auto cell = VarietyTableCell::create(ui::TableViewCellStyle::Default, std::nullopt, std::nullopt, "MyIdentifier");
        cell->setFrame(ui::Rect(0, 0, 320, 95));
        // The font has to be set before the entry, because setupCellWithEntry() measures the text
        // to work out the frames.
        cell->headlineLabel()->setFont(ui::Font::boldSystemFontOfSize(c.fontSize));
        cell->setupCellWithEntry(e, c.editing);
        expectNear(cell->headlineLabel()->frame(), c.headline);
        expectNear(cell->summaryLabel()->frame(), c.summary);
        EXPECT_EQ(cell->headlineLabel()->numberOfLines(), c.headlineLines);
        EXPECT_EQ(cell->summaryLabel()->numberOfLines(), c.summaryLines);
        EXPECT_EQ(cell->headlineLabel()->isHidden(), c.headlineHidden);
        EXPECT_EQ(cell->summaryLabel()->text(), "About it");
        EXPECT_EQ(cell->accessoryType(), ui::TableViewCellAccessoryType::DisclosureIndicator);
    }
}

TEST_F(FeedListTest, RowsTakeTheConfiguredColoursAndATouchWhitensThemUntilLifted) {
    // Pure red for titles and pure blue for descriptions, so swapped settings or a mixed-up
    // component would show at once.
    useConfiguration(foundation::Dictionary{{"row_title_red", 255}, {"row_title_green", 0}, {"row_title_blue", 0},
                                            {"row_desc_red", 0}, {"row_desc_green", 0}, {"row_desc_blue", 255}});
    storedFeed(1);
    makeList();
    setNetwork(false, false);
    appear();
    auto cell =
        std::dynamic_pointer_cast<VarietyTableCell>(list->tableView()->cellForRowAtIndexPath(ui::IndexPath{0, 0}));
    ASSERT_TRUE(cell);
    // Checks the whole look in one go. Selection and the content view's highlight must agree, and
    // the content view paints its own background only while neither is on.
    const auto looks = [&](ui::Color headline, ui::Color summary, bool highlighted) {
        EXPECT_EQ(cell->headlineLabel()->textColor(), headline);
        EXPECT_EQ(cell->summaryLabel()->textColor(), summary);
        EXPECT_EQ(cell->contentView()->highlighted(), highlighted);
        EXPECT_EQ(cell->contentView()->paintBackground(), !highlighted);
        EXPECT_EQ(cell->isSelected(), highlighted);
    };
    const ui::Color white = ui::Color::whiteColor(), red = ui::Color::redColor(), blue = ui::Color::blueColor();
    const ui::Event event(ui::Event::Type::Touches, 0, {});
    looks(red, blue, false);

    // The touch handlers are called directly with an empty touch set. Moving restores the colours
    // at once, whereas lifting keeps the row white until the run loop turns.
    cell->touchesBegan({}, event);
    looks(white, white, true);
    cell->touchesMoved({}, event); // slid off the row
    looks(red, blue, false);

    cell->touchesBegan({}, event);
    cell->touchesEnded({}, event);
    looks(white, white, true); // until the next turn of the loop
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !cell->isSelected(); }, 10));
    looks(red, blue, false);
}

TEST_F(FeedListTest, RowDrawsItsDateAfterTheThumbnailBox) {
    auto store = content::DataStore::defaultStore();
    auto e = store->createObjectOfClass<content::Entry>();
    e->setTitle("Short");
    e->setUpdated("Sat, 12 Dec 2026 10:00:00 AM");
    auto cell = VarietyTableCell::create(ui::TableViewCellStyle::Default, std::nullopt, std::nullopt, "MyIdentifier");
    cell->setFrame(ui::Rect(0, 0, 320, 95));
    cell->setupCellWithEntry(e, false);
    // Drawing happens on demand, so it is forced here; lastDrawing() then holds the lines in which
    // the date is searched.
    cell->contentView()->displayIfNeeded();
    std::string drawing;
    for (const auto& line : cell->contentView()->lastDrawing()) drawing += line + "\n";
    EXPECT_NE(drawing.find("Sat, 12 Dec 2026 10:00:00 AM"), std::string::npos) << drawing;
}

// Pictures are scaled to the width of the thumbnail box with their proportions kept: 150x100
// becomes 75x50, or 48x32 at the search timeline's width of 48. A 30x30 picture is enlarged to
// 75x75, while 20x300 is left at its own size.
TEST_F(FeedListTest, ThumbnailRescaleTable) {
    struct Case {
        const char* name;
        int w, h;
        const char* type;
        double expectW, expectH;
        bool missing;
    };
    const Case cases[] = {
        {"150x100", 150, 100, "", 75, 50, false},
        {"150x100 search", 150, 100, "twitterSearch", 48, 32, false},
        {"30x30 grows", 30, 30, "", 75, 75, false},
        {"20x300 stays", 20, 300, "", 20, 300, false},
        {"missing stays missing", 0, 0, "", 0, 0, true},
    };
    storedFeed(1);
    makeList();
    setNetwork(false, false);
    appear();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = entry(0);
        // All cases share the one stored entry, so the type must be cleared as well as set, or the
        // search timeline's width would carry over to the next case.
        if (*c.type) e->setType(std::string(c.type));
        else e->setType(std::nullopt);
        auto reference = content::DataStore::defaultStore()->createObjectOfClass<content::EntryImageReference>();
        // Width and type together give each case a file name of its own, so the missing case
        // cannot pick up a picture saved by another.
        reference->setFileName(std::string("thumb-") + std::to_string(c.w) + c.type + ".jpg");
        if (!c.missing) {
            ASSERT_TRUE(reference->saveImage(ui::Image::filled(c.w, c.h, 200, 10, 10)));
        }
        e->setThumbnailImage(reference);
        // Taken just before the callback, which is called by hand instead of after a real fetch. A
        // difference of exactly 1 means that only the affected row was asked for again.
        int requests = list->tableView()->cellRequests();
        list->feedServiceDidFinishFetchingThumbnailForEntry(list->theFeedService(), e);
        EXPECT_EQ(list->tableView()->cellRequests(), requests + 1); // the row is reloaded
        auto picture = reference->ImageObject();
        if (c.missing) {
            EXPECT_EQ(picture, nullptr);
        } else {
            ASSERT_TRUE(picture);
            EXPECT_EQ(picture->size(), (ui::Size{c.expectW, c.expectH}));
        }
    }
}

// ---- routing --------------------------------------------------------------------------------------

TEST_F(FeedListTest, RoutingTable) {
    // `opened` joins the route records with "|", so a browser case reads as the page followed by
    // "show". `pushedTitle` is not compared for linked feeds, which are checked through the pushed
    // list instead.
    struct Case {
        const char* name;
        std::optional<std::string> href, type;
        bool media;
        std::string opened;     // what the routes were asked for ("" none)
        std::string pushedTitle; // the controller on top afterwards
    };
    const Case cases[] = {
        {"plain entry", std::nullopt, std::nullopt, false, "entry 0 buttons", "entry"},
        {"watch page", "http://www.youtube.com/watch?v=abc", "text/html", false,
         "browser http://www.youtube.com/watch?v=abc 0 root|show", "browser"},
        {"atom feed", "http://x/feed.atom", "application/atom+xml", false, "", ""},
        {"rss feed", "http://x/feed.rss", "application/rss+xml", false, "", ""},
        {"other link", "http://x/page.html", "text/html", false, "entry 0 buttons", "entry"},
        {"media plays", "http://x/clip.mp4", "video/mp4", true, "", "Top News"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        content::DataStore::shutdown();
        content::DataStore::wipeout();
        content::DataStore::initializeDataStore();
        storedFeed(1, "My Story");
        makeList();
        // Appearing offline keeps the stored entry from being replaced by a fetch. The network is
        // then switched on because browser and feed links do nothing without it.
        setNetwork(false, false);
        appear();
        setNetwork(true, false);
        // The recorder is shared by all cases, so earlier records are dropped before the tap.
        routes->opened.clear();
        std::optional<std::string> href = c.href;
        // Linked feeds are fetched when their list appears: keep them on the loopback server.
        if (href && href->rfind("http://x/", 0) == 0) href = server.url(href->substr(8));
        // Added after the appearance, because entry() reads the feed the list is holding.
        if (href) addLink(entry(0), *href, c.type);
        list->tableView()->tapRowAtIndexPath({0, 0});
        std::string opened;
        for (const auto& o : routes->opened) opened += (opened.empty() ? "" : "|") + o;
        EXPECT_EQ(opened, c.opened);
        EXPECT_EQ(list->currentRow(), 0);
        EXPECT_FALSE(list->youtubeAtRoot());
        EXPECT_FALSE(list->feedAtRoot());
        auto top = nav->topViewController();
        // The two application types lead to another feed list. Its key is the entry's title with
        // the blank turned into "_", its own title is empty and its address is that of the link.
        if (c.type && c.type->find("application/") == 0) {
            auto pushed = std::dynamic_pointer_cast<FeedTableViewController>(top);
            ASSERT_TRUE(pushed);
            EXPECT_EQ(pushed->feedKey(), "My_Story");
            EXPECT_EQ(pushed->cleanTitle(), "My_Story");
            EXPECT_EQ(pushed->title(), "");
            EXPECT_EQ(pushed->rssFeedUrl(), *href);
        } else {
            EXPECT_EQ(top->title(), c.pushedTitle);
        }
        // A media entry opens no screen, so the original list stays on top, and its row offers a
        // detail button where a plain row has only the arrow.
        if (c.media) {
            EXPECT_EQ(entry(0)->getMediaLink() != nullptr, true);
            EXPECT_EQ(list->tableView()->cellForRowAtIndexPath({0, 0})->accessoryType(),
                      ui::TableViewCellAccessoryType::DetailDisclosureButton);
        }
        nav->popToRootViewControllerAnimated(false);
        disappear();
        nav.reset();
    }
}

// A list opened through a link has neither the tab's feed address nor its key: the module comes
// down from the tab's list, to the linked list and to the entry screens both open.
TEST_F(FeedListTest, ListsOpenedThroughALinkHandTheirModuleToTheirEntries) {
    const foundation::Dictionary module{
        {"fields", foundation::Dictionary{{"name", "Top News"}, {"js_snippet", "<script>tab()</script>"}}},
        {"use_veltro_mobilizer", true}};
    reply("/linked.xml", HTTPServerReply::ok(rss(2)));
    storedFeed(2, "Linked Story");
    makeList();
    list->setModule(module);
    setNetwork(false, false);
    appear();
    setNetwork(true, false);
    // Only row 0 gets the link, so row 1 still opens an entry screen and the two taps below cover
    // both ways.
    addLink(entry(0), server.url("/linked.xml"), "application/rss+xml");

    list->tableView()->tapRowAtIndexPath({0, 1}); // a plain entry of the tab's own list
    ASSERT_EQ(routes->opened, std::vector<std::string>{"entry 1 buttons"});
    nav->popToRootViewControllerAnimated(false);

    list->tableView()->tapRowAtIndexPath({0, 0}); // the linked feed
    auto linked = std::dynamic_pointer_cast<FeedTableViewController>(nav->topViewController());
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->module(), module);
    // Both conditions are needed: `reloading` is also false before a fetch begins. Nothing is
    // stored for the linked list, so two rows can only have come from the server.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil(
        [&] { return !linked->reloading() && linked->tableView()->numberOfRowsInSection(0) == 2; }, 30));
    linked->tableView()->tapRowAtIndexPath({0, 1});
    ASSERT_EQ(routes->opened, (std::vector<std::string>{"entry 1 buttons", "entry 1 buttons"}));
    // Only entry screens were opened, so index 0 belongs to the tab's own list and index 1 to the
    // linked one. Both must carry the same module.
    ASSERT_EQ(routes->modules.size(), 2u);
    EXPECT_EQ(routes->modules[0], module);
    EXPECT_EQ(routes->modules[1], module);
}

TEST_F(FeedListTest, BrowserTitleFollowsTheDetailsSetting) {
    // The setting goes in at the top level of the plist, not under "configuration", which is left
    // out here.
    useConfiguration({}, foundation::Dictionary{{"display_details_title", true}});
    storedFeed(1, "My Story");
    makeList();
    setNetwork(false, false);
    appear();
    setNetwork(true, false);
    // With no type on the link, the watch page address alone has to send the entry to the browser.
    addLink(entry(0), "http://www.youtube.com/watch?v=abc", std::nullopt);
    list->pushDescriptionViewWithIndexPath({0, 0});
    // The browser record and the "show" that follows it. The routing table opens the same address
    // without this setting, and its record there has no title.
    ASSERT_EQ(routes->opened.size(), 2u);
    EXPECT_EQ(routes->opened[0], "browser http://www.youtube.com/watch?v=abc 0 root title=My Story");
}

TEST_F(FeedListTest, OfflineRoutesToBrowserOrFeedDoNothing) {
    // One type for each route that needs the network: a watch page for the browser and an RDF feed
    // for a linked list.
    for (const char* type : {"text/html", "application/rdf+xml"}) {
        SCOPED_TRACE(type);
        content::DataStore::shutdown();
        content::DataStore::wipeout();
        content::DataStore::initializeDataStore();
        storedFeed(1);
        makeList();
        // Unlike the routing table, this test never goes back online, so the tap must leave both
        // the recorder and the navigation stack untouched.
        setNetwork(false, false);
        appear();
        // `type` is a C string; wrapping it in std::string compares the characters rather than the
        // pointers.
        addLink(entry(0), std::string(type) == "text/html" ? "http://youtube.com/watch?v=1" : "http://x/f.rdf", type);
        list->tableView()->tapRowAtIndexPath({0, 0});
        EXPECT_TRUE(routes->opened.empty());
        EXPECT_EQ(nav->viewControllers().size(), 1u);
        disappear();
        nav.reset();
    }
}
