/*
 * Drives the location-aware feed list and the entry map without a real position source: a loopback
 * server answers and records the requests, the shared location object is filled by hand, and
 * geocoders are answered from the test. A list test builds the list, makes it appear and announces
 * a position in whatever order it examines, then waits on the main run loop before reading the
 * recorded request targets. Map tests skip the server and build entries straight in the data
 * store. Much of the state is process-wide, so the fixture resets it both before and after each
 * test.
 */
#include "screens_fixture.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/location/LocationManager.h"
#include "platform/maps/MapView.h"
#include "src/core/GlobalVariables.h"
#include "src/core/TarselLocation.h"
#include "src/screens/EntryMapViewController.h"
#include "src/formats/RegexCore.h"
#include "src/screens/GeoFeedTableViewController.h"
#include "tests/support/LoopbackHTTPServer.h"

#include <clocale>
#include <filesystem>
#include <locale>

using namespace quillan;
using namespace quillan::screens;
using test::HTTPServerReply;
using test::LoopbackHTTPServer;

namespace {

// Gives each item its own guid, so geoRSS(2) holds g0 "Story 0" and g1 "Story 1" and a second
// fetch brings the same two again. The items carry no position; tests that need pins build their
// entries with feedWith.
std::string geoRSS(int items) {
    std::string out = R"(<?xml version="1.0"?><rss version="2.0"><channel><title>T</title><link>http://a/</link>)";
    for (int i = 0; i < items; ++i)
        out += "<item><guid>g" + std::to_string(i) + "</guid><title>Story " + std::to_string(i) + "</title></item>";
    return out + "</channel></rss>";
}

// Stands in for the app's routing and writes each entry opening down as text, such as "entry 1" or
// "entry 1 player", so that a test can compare the whole history at once. Both routes return a
// blank screen; webpage openings are not written down.
class GeoRoutes : public FeedListRoutes {
public:
    std::shared_ptr<ui::ViewController> entryScreen(const std::shared_ptr<content::Feed>&, int storyIndex, bool player,
                                                    const std::shared_ptr<ui::SegmentedControl>&,
                                                    const foundation::Dictionary&) override {
        opened.push_back("entry " + std::to_string(storyIndex) + (player ? " player" : ""));
        return std::make_shared<ui::ViewController>();
    }
    std::shared_ptr<ui::ViewController> webpageScreen(const WebpageRoute&) override {
        return std::make_shared<ui::ViewController>();
    }
    std::vector<std::string> opened;
};

// Changes nothing but the decimal sign, so number formatting that follows the global C++ locale
// would give 40,5 in place of 40.5.
class CommaDecimal : public std::numpunct<char> {
protected:
    char do_decimal_point() const override { return ','; }
};

// Every test begins with a freshly set up store, an empty global.plist and reset location
// singletons. The list is not built here, because some tests change the location state first and
// the map tests need no list.
class GeoFeedTest : public ScreensTest {
protected:
    void SetUp() override {
        ScreensTest::SetUp();
        savedBundle = foundation::bundleDirectory();
        // The store is shut down before the wipe and initialized only after it; entries created by
        // a test therefore go into the new store.
        content::DataStore::shutdown();
        content::DataStore::wipeout();
        content::DataStore::initializeDataStore();
        std::string bundle = foundation::temporaryDirectory() + "/geo-bundle";
        std::filesystem::create_directories(bundle);
        // The file is written before the bundle directory points at it and before the globals are
        // reset, so that whatever looks for it from then on finds an empty dictionary.
        ASSERT_TRUE(foundation::PropertyList::writeFile(foundation::Value(foundation::Dictionary{}),
                                                        bundle + "/global.plist", foundation::PropertyListFormat::XML));
        foundation::setBundleDirectory(bundle);
        core::GlobalVariables::resetForTesting();
        location::LocationManager::resetSimulation();
        core::TarselLocation::resetSharedInstanceForTesting();
        maps::ReverseGeocoder::resetSimulation();
        // The fixture keeps its own reference so that tests can read what was opened, while the
        // routes themselves are set for the class, not for one list. TearDown therefore has to
        // take them out again.
        routes = std::make_shared<GeoRoutes>();
        FeedTableViewController::setRoutes(routes);
        // rfind with start 0 is a prefix test: "/geo.xml?&lat=1" matches as well as "/geo.xml",
        // whatever the query says. Other paths get a 404.
        server.setHandler([](const test::HTTPServerRequest& r) {
            return r.target.rfind("/geo.xml", 0) == 0 ? HTTPServerReply::ok(geoRSS(2))
                                                      : HTTPServerReply::status_(404, "Not Found", "missing");
        });
    }
    void TearDown() override {
        // Tests that never call makeList have no navigation controller, and disappear would
        // dereference null. The screens have to go before the routes and singletons they use are
        // reset below.
        if (nav) disappear();
        nav.reset();
        list.reset();
        FeedTableViewController::setRoutes(nullptr);
        // The condition is never true, so this runs the loop for the full 0.05 seconds. Work still
        // queued by the released screens gets its turn before the shared objects are reset.
        foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
        maps::ReverseGeocoder::resetSimulation();
        core::TarselLocation::resetSharedInstanceForTesting();
        location::LocationManager::resetSimulation();
        content::DataStore::shutdown();
        foundation::setBundleDirectory(savedBundle);
        core::GlobalVariables::resetForTesting();
        ScreensTest::TearDown();
    }

    // Loads the navigation view but does not make it appear, which leaves a test free to announce
    // a position while the list is still hidden. The server's address includes its port, so tests
    // compare request targets rather than whole addresses.
    void makeList(const std::string& path = "/geo.xml") {
        list = GeoFeedTableViewController::initWithFeed(server.url(path), "Nearby");
        list->setTabBarIndex(2);
        nav = std::make_shared<ui::NavigationController>(list);
        nav->view();
    }
    // Both halves are needed to complete an unanimated appearance; the first argument of
    // beginAppearance tells appearing from disappearing.
    void appear() {
        nav->beginAppearance(true, false);
        nav->endAppearance(false);
    }
    void disappear() {
        nav->beginAppearance(false, false);
        nav->endAppearance(false);
        foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
    }
    // The position is stored first because the notification carries none: a listener that reacts
    // to it has to read the shared instance, and would find the old position if the order were
    // turned round.
    void announce(double lat, double lng) {
        core::TarselLocation::sharedInstance()->setLastKnownLocation(location::Location(lat, lng));
        foundation::NotificationCenter::defaultCenter().post(core::kDidUpdateLocationNotification);
    }
    // Targets hold path and query in order of arrival, so comparing the whole list checks both the
    // number of requests and their coordinates.
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : server.receivedRequests()) out.push_back(r.target);
        return out;
    }
    // Here n is the total since the test began, not the number of new requests: after one fetch,
    // the next wait needs 2. A recorded request does not mean its reply has been handled, hence
    // the second wait until the list stops reloading. If the requests never come, the second wait
    // is skipped and the result is false.
    bool waitForRequests(size_t n) {
        return foundation::RunLoop::main().runUntil([&] { return server.receivedRequests().size() >= n; }, 10) &&
               foundation::RunLoop::main().runUntil([&] { return !list->reloading(); }, 30);
    }

    // Without a position the entry gets no geo point at all, which differs from a point at 0, 0.
    std::shared_ptr<content::Entry> addEntry(const std::shared_ptr<content::Feed>& feed, int order,
                                             std::optional<std::pair<double, double>> position) {
        auto store = content::DataStore::defaultStore();
        auto entry = store->createObjectOfClass<content::Entry>();
        entry->setTitle("Story " + std::to_string(order));
        entry->setOrder(order);
        entry->setFeed(feed);
        if (position) {
            auto point = store->createObjectOfClass<content::EntryGeoPoint>();
            point->setLat(position->first);
            point->setLng(position->second);
            entry->setGeoPoint(point);
        }
        return entry;
    }
    // The index in the list becomes both the order and the number in the title, so story index 1
    // is "Story 1" and a test can tell from an index which position it gave.
    std::shared_ptr<content::Feed> feedWith(std::vector<std::optional<std::pair<double, double>>> positions) {
        auto feed = content::DataStore::defaultStore()->createObjectOfClass<content::Feed>();
        feed->setKey("map");
        for (int i = 0; i < static_cast<int>(positions.size()); ++i) addEntry(feed, i, positions[i]);
        return feed;
    }

    // Answers 404 until SetUp installs the real handler. Being declared first, the server is
    // destroyed after the screens declared below it.
    LoopbackHTTPServer server{[](const test::HTTPServerRequest&) { return HTTPServerReply::status_(404, "Not Found"); }};
    std::shared_ptr<GeoRoutes> routes;
    std::shared_ptr<GeoFeedTableViewController> list;
    std::shared_ptr<ui::NavigationController> nav;
    std::string savedBundle;
};

TEST_F(GeoFeedTest, AddressTable) {
    struct Case {
        std::string url;
        double lat, lng;
        std::string expected;
    } cases[] = {
        {"http://h/geo.xml", 40.5, -3.25, "http://h/geo.xml?&lat=40.500000&lng=-3.250000"},
        {"http://h/geo.php?cat=5", 40.5, -3.25, "http://h/geo.php?cat=5&lat=40.500000&lng=-3.250000"},
        {"http://h/g", -33.8688, -151.2093, "http://h/g?&lat=-33.868800&lng=-151.209300"},
        {"http://h/g", 0, 0, "http://h/g?&lat=0.000000&lng=0.000000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GeoFeedTableViewController::geoFeedUrl(GeoFeedTableViewController::originalFeedUrl(c.url), c.lat, c.lng),
                  c.expected)
            << c.url;

    // A comma-decimal process locale (C and C++ both, where the system has one) changes nothing.
    std::locale saved = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
    // setlocale returns a pointer that a later call may overwrite, so the name is copied before
    // the loop changes the locale. The C locale needs its own change because a C++ locale built
    // from a custom facet has no name, and making it global leaves the C one alone.
    std::string savedC = std::setlocale(LC_NUMERIC, nullptr);
    // Stops at the first locale the system has. Where none is installed the C locale stays as it
    // was, and only the C++ half of the check has any effect.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "es_ES.UTF-8"})
        if (std::setlocale(LC_NUMERIC, name)) break;
    std::string underComma = GeoFeedTableViewController::geoFeedUrl("http://h/g?", 40.5, -3.25);
    std::setlocale(LC_NUMERIC, savedC.c_str());
    std::locale::global(saved);
    // Compared only after both locales are restored, so a failure here cannot leave the comma in
    // force for later tests.
    EXPECT_EQ(underComma, "http://h/g?&lat=40.500000&lng=-3.250000");
}

// One position starts one fetch. Later announcements only change the stored position, which the
// next refresh picks up.
TEST_F(GeoFeedTest, FirstAnnouncementFetchesLaterOnesDoNot) {
    makeList();
    appear();
    // Nothing can be waited for when no request is expected, so the loop runs for a fixed time to
    // let an unwanted one show itself.
    foundation::RunLoop::main().runUntil([] { return false; }, 0.1);
    EXPECT_TRUE(targets().empty()); // waiting for a position
    EXPECT_TRUE(list->reloading());
    EXPECT_FALSE(list->hasReceivedLocationNotification());

    announce(40.5, -3.25);
    ASSERT_TRUE(waitForRequests(1));
    EXPECT_TRUE(list->hasReceivedLocationNotification());
    announce(10, 20);
    foundation::RunLoop::main().runUntil([] { return false; }, 0.1);
    EXPECT_EQ(targets(), std::vector<std::string>{"/geo.xml?&lat=40.500000&lng=-3.250000"});

    // The next pull reads the position again.
    list->refreshEntries();
    ASSERT_TRUE(waitForRequests(2));
    EXPECT_EQ(targets().back(), "/geo.xml?&lat=10.000000&lng=20.000000");
    // Both fetches brought the same two guids, and the feed still holds two entries, not four.
    EXPECT_EQ(list->feed()->entriesInOriginalOrder().size(), 2u);
}

TEST_F(GeoFeedTest, WaitingStripShowsUntilAPositionArrives) {
    makeList();
    // The bar is hidden by hand before the appearance, so the check passes only if appearing
    // without a position shows it again.
    list->setProgressBar(ProgressBarView::create(ui::Rect(0, 0, 320, 40)));
    list->progressBar()->setHidden(true);
    appear();
    EXPECT_FALSE(list->progressBar()->isHidden());
    EXPECT_EQ(list->progressBar()->dataLabel()->text(), GeoFeedTableViewController::kWaitingText);
}

// While the list is hidden an announcement sets the flag and starts a geocoder, but the fetch is
// held back until the list appears.
TEST_F(GeoFeedTest, AnnouncementWhileHiddenFetchesAtTheNextAppearance) {
    makeList();
    announce(40.5, -3.25);
    foundation::RunLoop::main().runUntil([] { return false; }, 0.1);
    EXPECT_TRUE(list->hasReceivedLocationNotification());
    EXPECT_TRUE(targets().empty());
    EXPECT_EQ(maps::ReverseGeocoder::pendingGeocoders().size(), 1u);
    // No request, so no network activity to show.
    EXPECT_FALSE(ui::Application::sharedApplication().isNetworkActivityIndicatorVisible());
    appear();
    ASSERT_TRUE(waitForRequests(1));
    EXPECT_EQ(targets(), std::vector<std::string>{"/geo.xml?&lat=40.500000&lng=-3.250000"});
}

TEST_F(GeoFeedTest, AlertAtEveryAppearanceWhileServicesAreOff) {
    location::LocationManager::setLocationServicesEnabled(false);
    // A position is known here, so the absence of requests at the end comes from the services
    // being off and not from a missing position.
    core::TarselLocation::sharedInstance()->setLastKnownLocation(location::Location(1, 2));
    makeList();
    // The list of shown alerts grows to 1 and then 2: the alert returns at the second appearance
    // although hasShownLocationServicesMessage is already true. Each round ends with a
    // disappearance so that the next appear is a real one.
    for (int i = 1; i <= 2; ++i) {
        appear();
        ASSERT_EQ(ui::AlertView::shownAlerts().size(), static_cast<size_t>(i));
        auto alert = ui::AlertView::lastShownAlert();
        EXPECT_EQ(alert->title(), "location services are required");
        EXPECT_EQ(alert->message(), "Location Services are required for this tab to work.  Please go into your "
                                    "settings and turn location services on.");
        EXPECT_EQ(alert->buttonTitles(), std::vector<std::string>{"OK"});
        alert->pressButton(0);
        EXPECT_TRUE(list->hasShownLocationServicesMessage());
        EXPECT_FALSE(list->reloading());
        disappear();
    }
    EXPECT_TRUE(targets().empty());
}

// The label joins locality and region and leaves out the country. Success and failure both release
// the geocoder, and a failure keeps the last name found.
TEST_F(GeoFeedTest, PlaceNameFoundOrFailed) {
    makeList();
    appear();
    announce(40.5, -3.25);
    ASSERT_TRUE(waitForRequests(1));
    auto label = list->refreshHeaderView()->placemarkLabel();

    auto pending = maps::ReverseGeocoder::pendingGeocoders();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0]->coordinate(), (location::LocationCoordinate2D{40.5, -3.25}));
    pending[0]->answer({"Madrid", "Comunidad de Madrid", "Spain", {}});
    EXPECT_EQ(label->text(), "Madrid, Comunidad de Madrid");
    ASSERT_TRUE(list->currentPlacemark());
    EXPECT_EQ(list->currentPlacemark()->locality, "Madrid");
    EXPECT_FALSE(list->reverseGeocoder());

    list->refreshEntries();
    ASSERT_TRUE(waitForRequests(2));
    pending = maps::ReverseGeocoder::pendingGeocoders();
    // Again exactly one is pending: the answered geocoder has gone and the refresh made a new one.
    ASSERT_EQ(pending.size(), 1u);
    pending[0]->fail(foundation::Error{maps::kGeocoderErrorDomain, 2});
    EXPECT_EQ(label->text(), "Madrid, Comunidad de Madrid");
    EXPECT_FALSE(list->reverseGeocoder());
}

TEST_F(GeoFeedTest, RowsWithAPositionOpenTheMapAndAllShowsEveryEntry) {
    makeList();
    appear();
    // No position was announced, so no fetch is running that could replace this hand-made feed.
    auto feed = feedWith({std::pair{1.0, 2.0}, std::nullopt});
    list->setFeed(feed);
    list->tableViewDidSelectRowAtIndexPath(*list->tableView(), ui::IndexPath{0, 0});
    auto map = std::dynamic_pointer_cast<EntryMapViewController>(nav->topViewController());
    ASSERT_TRUE(map);
    EXPECT_EQ(map->storyIndex(), 0);
    EXPECT_EQ(list->currentRow(), 0);
    EXPECT_TRUE(map->hidesBottomBarWhenPushed());
    // Back to the list, so that the next row is selected with the list on top again.
    nav->popViewControllerAnimated(false);
    list->setFeed(feed); // the list re-reads its stored feed when it shows again

    ASSERT_EQ(list->feed()->entriesInOriginalOrder().size(), 2u);
    ASSERT_FALSE(list->feed()->entriesInOriginalOrder()[1]->geoPoint());
    list->tableViewDidSelectRowAtIndexPath(*list->tableView(), ui::IndexPath{0, 1});
    // The exact list also shows that row 0 did not go through the entry route: with a position it
    // opened the map instead.
    EXPECT_EQ(routes->opened, std::vector<std::string>{"entry 1"});
    nav->popToRootViewControllerAnimated(false);
    list->setFeed(feed);

    // "All" with no position known yet: the map opens safely without a user pin.
    auto all = list->navigationItem()->rightBarButtonItem();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->title(), "All");
    EXPECT_EQ(all->style(), ui::BarButtonItemStyle::Done);
    list->showAllGeoEntriesButtonPressed();
    map = std::dynamic_pointer_cast<EntryMapViewController>(nav->topViewController());
    ASSERT_TRUE(map);
    map->view();
    // Index -1 stands for all entries, as against the 0 that the first row gave.
    EXPECT_EQ(map->storyIndex(), -1);
    EXPECT_EQ(map->mapView()->annotations().size(), 1u); // only the entry with a position
}

// The span is the distance between the outermost points times 1.1, and the centre lies midway.
// With the user at 0.5, 3 outside pins at 0, -1 and 1, 1, latitude runs from 0 to 1 and longitude
// from -1 to 3: centre 0.5, 1 and span 1.1 by 4.4. In the first case only story 1 and the user
// have pins, yet the region still takes in the entry at 10, 20.
TEST_F(GeoFeedTest, RegionTable) {
    using P = std::optional<std::pair<double, double>>;
    struct Case {
        const char* name;
        std::vector<P> entries;
        int storyIndex;
        std::optional<location::Location> user;
        maps::CoordinateRegion raw; // before the map's own adjustment
        size_t pins;
    } cases[] = {
        {"one entry, first elsewhere", {P{{10, 20}}, P{{12, 24}}}, 1, location::Location(11, 22),
         {{11, 22}, {2 * 1.1, 4 * 1.1}}, 2},
        {"all at one point", {P{{5, 5}}, P{{5, 5}}}, -1, location::Location(5, 5), {{5, 5}, {0, 0}}, 3},
        {"user outside the pins", {P{{0, -1}}, P{{1, 1}}}, -1, location::Location(0.5, 3),
         {{0.5, 1}, {1.1, 4 * 1.1}}, 3},
        {"positionless entries skipped", {std::nullopt, P{{2, 2}}, std::nullopt}, -1, std::nullopt,
         {{2, 2}, {0, 0}}, 1},
        {"empty feed, user known", {}, -1, location::Location(3, 4), {{3, 4}, {0, 0}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto map = EntryMapViewController::create(feedWith(c.entries), c.user, c.storyIndex);
        map->view();
        auto region = map->mapView()->region();
        // The map adjusts any region it is given, so the raw one goes through the same map's
        // adjustment before the two are compared. The zero spans of the single-point cases depend
        // on this too.
        auto expected = map->mapView()->regionThatFits(c.raw);
        EXPECT_NEAR(region.center.latitude, expected.center.latitude, 1e-5);
        EXPECT_NEAR(region.center.longitude, expected.center.longitude, 1e-5);
        EXPECT_NEAR(region.span.latitudeDelta, expected.span.latitudeDelta, 1e-5);
        EXPECT_NEAR(region.span.longitudeDelta, expected.span.longitudeDelta, 1e-5);
        EXPECT_FALSE(map->mapView()->regionWasAnimated());
        EXPECT_EQ(map->mapView()->annotations().size(), c.pins);
    }
    // Nothing known at all: the default region, no pins.
    for (auto feed : {std::shared_ptr<content::Feed>{}, feedWith({})}) {
        // A null feed and an empty one must give the same result. A known user position would
        // already centre the map, as in the last case of the table.
        auto map = EntryMapViewController::create(feed, std::nullopt);
        map->view();
        EXPECT_EQ(map->mapView()->region(), EntryMapViewController::kDefaultRegion);
        EXPECT_TRUE(map->mapView()->annotations().empty());
    }
}

// Orientation 1 is treated as portrait, 3 and 4 as landscape. Only a portrait map keeps a hidden
// bar hidden: {1, true} stays hidden, {3, true} ends up shown. The whole frame is compared just
// where the bar was visible from the start; otherwise the width alone is.
TEST_F(GeoFeedTest, TheMapTakesTheLandscapeFrameAndShowsTheBar) {
    struct Case {
        int orientation;
        bool barHiddenBefore;
    } cases[] = {{1, true}, {1, false}, {3, false}, {4, false}, {3, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.orientation) + (c.barHiddenBefore ? " hidden bar" : " bar shown"));
        auto map = EntryMapViewController::create(feedWith({std::pair{1.0, 1.0}}), location::Location(0, 0));
        auto mapNav = std::make_shared<ui::NavigationController>(map);
        mapNav->view();
        mapNav->setNavigationBarHidden(c.barHiddenBefore);
        // Set before the appearance, because the map takes its orientation over while appearing.
        ui::Application::sharedApplication().setStatusBarOrientation(c.orientation);
        mapNav->beginAppearance(true, false);
        mapNav->endAppearance(false);
        ASSERT_EQ(map->interfaceOrientation(), c.orientation);
        const bool landscape = c.orientation != 1;
        EXPECT_EQ(mapNav->isNavigationBarHidden(), c.barHiddenBefore && !landscape);
        // Showing a hidden bar then fits the map's height below it.
        if (landscape && !c.barHiddenBefore) EXPECT_EQ(map->view()->frame(), ui::Rect(0, 0, 480, 206));
        else EXPECT_EQ(map->view()->frame().width() == 480, landscape);
    }
}

TEST_F(GeoFeedTest, PinsCalloutsAndSubtitle) {
    auto feed = feedWith({std::pair{1.0, 1.0}, std::pair{2.0, 2.0}});
    auto map = EntryMapViewController::create(feed, location::Location(0, 0));
    auto nav2 = std::make_shared<ui::NavigationController>(map);
    nav2->view();
    map->view();
    auto& mapView = *map->mapView();
    ASSERT_EQ(mapView.annotations().size(), 3u);
    // Entry pins come first in feed order and the user's pin last, so with two entries it is at
    // index 2.
    auto user = mapView.viewForAnnotation(mapView.annotations()[2]);
    EXPECT_EQ(user->pinColor(), maps::PinColor::Red);
    EXPECT_EQ(user->reuseIdentifier(), "userAnnotationIdentifier");
    EXPECT_EQ(mapView.annotations()[2]->title(), "Your Location");

    auto first = mapView.viewForAnnotation(mapView.annotations()[0]);
    EXPECT_EQ(first->pinColor(), maps::PinColor::Purple);
    EXPECT_TRUE(first->animatesDrop());
    EXPECT_TRUE(first->canShowCallout());
    // The accessory's tag carries the story index, which is how a tap on the callout knows which
    // entry to open.
    EXPECT_EQ(first->rightCalloutAccessoryView()->tag(), 0);

    // Scrolled away and handed out again for the second entry: the same view, the new tag.
    mapView.enqueueReusableAnnotationView(first);
    auto reused = map->mapViewViewForAnnotation(mapView, mapView.annotations()[1]);
    EXPECT_EQ(reused, first);
    EXPECT_EQ(reused->rightCalloutAccessoryView()->tag(), 1);
    ASSERT_TRUE(map->navigationController());
    // Opening "entry 1" shows that the tap follows the tag set at reuse and not the 0 the view had
    // at first.
    reused->rightCalloutAccessoryView()->sendActionsForControlEvents(ui::kControlEventTouchUpInside);
    EXPECT_EQ(routes->opened, std::vector<std::string>{"entry 1"});

    mapView.simulateStartLoadingMap();
    EXPECT_TRUE(ui::Application::sharedApplication().isNetworkActivityIndicatorVisible());
    mapView.simulateFailLoadingMap(foundation::Error{"map", 1});
    EXPECT_FALSE(ui::Application::sharedApplication().isNetworkActivityIndicatorVisible());

    auto entry = feed->entriesInOriginalOrder()[0];
    entry->setSummary("<b>Hi</b>\tthere\r\nnow");
    // Each tag and each tab, return or newline becomes one blank, and blanks are not merged:
    // "</b>" and the tab give the two before "there", the return and newline the two before "now".
    EXPECT_EQ(EntryAnnotation(entry).subtitle(), " Hi  there  now");
    EXPECT_EQ(EntryAnnotation(entry).title(), "Story 0");
    // A summary whose cleaning runs past the matching time allowed is shown as it came.
    const std::string unclosed = std::string(300, '<') + std::string(20000, 'x');
    entry->setSummary(unclosed);
    // Setting the limit returns the earlier one, which is put back after the check so that later
    // matching does not run under 0.
    const double before = formats::rx_setOperationTimeLimit(0);
    EXPECT_EQ(EntryAnnotation(entry).subtitle(), unclosed);
    formats::rx_setOperationTimeLimit(before);
}

} // namespace
