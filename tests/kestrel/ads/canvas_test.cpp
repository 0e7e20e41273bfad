// The canvas: its own window and bars, the list's arithmetic and dragging, store links followed
// through their referral on a loopback server, the error view, closing.
#include "ads_fixture.h"

#include "platform/ui/Window.h"
#include "src/kestrel/KestrelAdImpression.h"
#include "src/kestrel/KestrelSession.h"
#include "platform/foundation/Date.h"
#include "platform/network/URLConnection.h"
#include "tests/support/LoopbackHTTPServer.h"

#include <cmath>

namespace kestrel_ads_test {
namespace {

using kestrel::KestrelAdCanvasViewController;
using kestrel::KestrelAdListView;
using kestrel::KestrelAPI;
using kestrel::KestrelSession;
using test::HTTPServerReply;
using test::HTTPServerRequest;
using ui::Rect;

// Ad 101 (canvas 7) on "home"; `rows` further ads on the five canvas hooks; the list handle
// (image code 1) unless left out.
std::string canvasStream(int rows, const char* portraitAtStart = "2.5", bool handle = true) {
    std::string ads;
    // Advert ids count up from 201, so no row can share id 101 with the canvas's own ad. For
    // `rows` = 2 this gives 201 "Row 1" and 202 "Row 2", with the comma put before the second
    // only; for 0 the string stays empty and block 2 is an empty array.
    for (int i = 0; i < rows; ++i)
        ads += std::string(i ? ", " : "") + R"({"adId": )" + std::to_string(201 + i) + R"(, "text": "Row )" +
               std::to_string(i + 1) + R"(", "advertiser": "Maker", "canvasId": 9, "imageId": 11})";
    std::string hooks = R"({"name": "home", "adBlockId": 1, "themeId": 1})";
    // The five hooks all draw on block 2, so the number of ads in that block, not the number of
    // hooks, decides how many rows a test sees.
    for (int i = 1; i <= 5; ++i)
        hooks += R"(, {"name": "Kestrel_Canvas_Hook_)" + std::to_string(i) + R"(", "adBlockId": 2, "themeId": 1})";
    // Two image heights drive the numbers the tests expect: image 20 in the theme makes a row 48
    // points high, and image 30 makes the handle 29. Without the imageInfo entry image 30 is still
    // sent, but no code leads to it. The start values are strings in the JSON, which is why
    // `portraitAtStart` is passed as text.
    return std::string(R"({"chunks": [
      {"kind": "images", "images": [{"id": 11, "png": {}}, {"id": 20, "png": {"width": 320, "height": 48}},
                                    {"id": 30, "png": {"width": 320, "height": 29}}]},
      {"kind": "themes", "themes": [{"id": 1, "portraitImageId": 20, "landscapeImageId": 0}]},
      {"kind": "themeExtension", "entries": [{"themeId": 1,
         "blocks": [[320, 48], [40, 40], [4, 4], [480, 32], [28, 28], [2, 2], [50, 24], [50, 4], [50, 34],
                    [260, 20], [260, 20], [260, 14], [40, 2], [40, 2], [40, 18], [420, 12], [420, 12], [420, 12]]}]},
      {"kind": "adBlock", "id": 1, "ads": [{"adId": 101, "text": "One", "canvasId": 7, "imageId": 11}]},
      {"kind": "adBlock", "id": 2, "ads": [)") +
           ads + R"(]},
      {"kind": "hooks", "hooks": [)" + hooks + R"(]},)" +
           (handle ? R"({"kind": "imageInfo", "entries": [[30, 1]]},)" : "") +
           R"({"kind": "properties", "delay": 20, "portraitMax": 5, "landscapeMax": 3, "portraitAtStart": ")" +
           portraitAtStart + R"(", "landscapeAtStart": "0.75"},
      {"kind": "end"}]})";
}

// Runs each test against a loopback server whose replies depend on `referral` and `trickleCanvas`.
// Both are read when a request comes in, so a test may change them after the canvas has loaded and
// affect only later requests.
class CanvasTest : public AdsTest {
protected:
    void SetUp() override {
        AdsTest::SetUp();
        // The server has to exist before the addresses are set, since they are built from its
        // `url()`. The session starts last and so finds the loopback addresses in place.
        server = std::make_unique<test::LoopbackHTTPServer>([this](const HTTPServerRequest& request) { return answer(request); });
        KestrelAPI::setCanvasURL(server->url("/getCanvas.do"));
        KestrelAPI::setLandscapeCanvasURL(server->url("/getCanvasLandscape.do"));
        KestrelAPI::setAppStoreURL(server->url("/getIPhoneApp.do"));
        startSessionWithHost();
    }
    void TearDown() override {
        KestrelAPI::resetForTesting();
        // The handler captures `this` and reads `referral`. Members are destroyed in reverse order
        // of declaration, `referral` before `server`, so the server is ended here, while
        // everything its handler uses is still alive.
        server.reset();
        AdsTest::TearDown();
    }
    // The loopback server: the canvas pages, and a referral of two redirects ending at a page.
    HTTPServerReply answer(const HTTPServerRequest& request) {
        const std::string& target = request.target;
        // This case must come before the ordinary canvas reply, as both match the same prefix. The
        // prefix covers the portrait and the landscape page, with whatever query follows.
        if (target.rfind("/getCanvas", 0) == 0 && trickleCanvas) {
            HTTPServerReply trickle = HTTPServerReply::ok(std::string(100000, 't'), {{"Content-Type", "text/html"}});
            trickle.trickle = 0.05;
            return trickle;
        }
        if (target.rfind("/getCanvas", 0) == 0)
            return HTTPServerReply::ok("<html><body><a id='get' href='" + server->url("/getIPhoneApp.do?app=9") +
                                           "'>Get</a></body></html>",
                                       {{"Content-Type", "text/html"}});
        // Compared by prefix because the link carries a query, as in `?app=9`; the two later stops
        // have none and are compared whole.
        if (target.rfind("/getIPhoneApp.do", 0) == 0) {
            if (referral == "none") return HTTPServerReply::ok("store");
            if (referral == "fail") {
                HTTPServerReply r;
                r.closeWithoutReply = true;
                return r;
            }
            // The full chain is /getIPhoneApp.do, then /hop, then /store/app9. The first two
            // answer 302 and the last answers 200, which makes /hop the last address that
            // redirected.
            return HTTPServerReply::status_(302, "Found").with("Location", server->url("/hop"));
        }
        if (target == "/hop") return HTTPServerReply::status_(302, "Found").with("Location", server->url("/store/app9"));
        if (target == "/store/app9") return HTTPServerReply::ok("the store page");
        // Any other path gets a plain page, so a test can follow an ordinary link such as /other
        // without adding a case here.
        return HTTPServerReply::ok("<html><body>other</body></html>", {{"Content-Type", "text/html"}});
    }
    // The catalogue of "home" opened, with its first page loaded.
    std::shared_ptr<KestrelAdCanvasViewController> open(const std::string& orientation = "portrait") {
        KestrelAPI::openCatalog("home", orientation, true);
        auto canvas = KestrelAdCanvasViewController::getOpenCanvasController();
        // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
        // function that returns one. Callers get null instead and do the ASSERT themselves.
        EXPECT_TRUE(canvas);
        if (!canvas) return nullptr;
        // The list is made once the first page is in, so a non-null `adListView()` serves as the
        // sign that loading is over.
        EXPECT_TRUE(pumpUntil([&] { return canvas->adListView() != nullptr; }));
        return canvas;
    }
    // Looks at direct children only, so it has to be given the view that holds the list itself,
    // the canvas's `backView()`.
    static int listsIn(const ui::View& view) {
        int n = 0;
        for (const auto& child : view.subviews())
            if (std::dynamic_pointer_cast<KestrelAdListView>(child)) ++n;
        return n;
    }
    // Goes through the whole recorded history, not just the current state, so a state entered
    // twice counts as 2. Each comparison adds 0 or 1.
    static int count(const kestrel::KestrelAdImpression& impression, int state) {
        int n = 0;
        for (const auto& s : impression.adStates()) n += s.state() == state;
        return n;
    }

    std::unique_ptr<test::LoopbackHTTPServer> server;
    // "redirects" gives the two-step chain, "none" an immediate page, and "fail" a connection
    // closed without a reply.
    std::string referral = "redirects";
    bool trickleCanvas = false;
};

// The canvas is an ad's page: a server that trickles it holds the loads the app waits for during
// the brief interval alone, and the load fails at the ad requests' deadline (the virtual clock
// moves; the bytes come in real time).
TEST_F(CanvasTest, ATricklingCanvasIsWaitedForOnlyBriefly) {
    loadAds(canvasStream(1));
    auto canvas = open();
    ASSERT_TRUE(canvas);
    // Its page again, from a server that trickles, on the program's clock.
    trickleCanvas = true;
    // The virtual clock starts at the present time, so switching to it makes no jump that could
    // itself run out a deadline.
    foundation::Clock::useVirtual(foundation::Clock::now());
    // Taken after the first page has loaded and before the reload, so the difference of one below
    // can be put down to the reload.
    const std::size_t before = network::URLConnection::loadingCount();
    canvas->webView()->reload();
    ASSERT_TRUE(pumpUntil([&] { return network::URLConnection::loadingCount() == before + 1; }));
    // The extra 0.1 carries the clock past the interval and not just up to it. The load then
    // leaves the count while `isLoading()` stays true: it is no longer waited for, but it has not
    // ended.
    foundation::Clock::advance(network::URLConnection::kBriefLoadingCountInterval + 0.1);
    EXPECT_TRUE(pumpUntil([&] { return network::URLConnection::loadingCount() == before; }));
    EXPECT_TRUE(canvas->webView()->isLoading());
    foundation::Clock::advance(kestrel::KestrelAdAppStoreConnectionDelegate::kReferralDeadline);
    EXPECT_TRUE(pumpUntil([&] { return !canvas->webView()->isLoading(); }));
    // The clock is shared by the process, so real time is put back for the tests that follow.
    foundation::Clock::useReal();
}

TEST_F(CanvasTest, ItOpensInItsOwnWindowAboveTheStatusBar) {
    loadAds(canvasStream(5));
    auto delegate = std::make_shared<RecordingAdDelegate>();
    KestrelAPI::setAppRingDelegate(delegate);
    // Animations committed earlier, while the session and its host window were set up, would
    // otherwise be in the list searched below.
    ui::View::clearCommittedAnimations();
    auto canvas = open();
    ASSERT_TRUE(canvas);
    auto window = KestrelAdCanvasViewController::canvasWindow();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowLevel(), ui::kWindowLevelStatusBar + 1);
    EXPECT_TRUE(window->isKeyWindow());
    EXPECT_EQ(window->frame(), ui::Screen::mainScreen().bounds());
    // The canvas remembers which window was key before it opened; the closing tests rely on this
    // when they expect `host` to be key again.
    EXPECT_EQ(KestrelAdCanvasViewController::keyWindowBeforeCanvas(), host);
    EXPECT_EQ(canvas->title(), "Info");
    EXPECT_FALSE(canvas->isHidden());
    EXPECT_TRUE(canvas->isLoaded());
    EXPECT_EQ(delegate->messages, (std::vector<std::string>{"display home"}));
    auto animations = ui::View::committedAnimations();
    auto slide = std::find_if(animations.begin(), animations.end(), [](const auto& a) { return a.name == "canvasOpen"; });
    ASSERT_NE(slide, animations.end());
    EXPECT_DOUBLE_EQ(slide->duration, 0.3);

    // Its bar (44 points) with Cancel and Back, the web view below it, the spinner centred.
    auto bar = canvas->navBar();
    EXPECT_EQ(bar->frame(), Rect(0, 0, 320, 44));
    // The bar holds one item for each canvas on the navigation stack, so a canvas opened from the
    // app has one and a canvas pushed from a row has two.
    ASSERT_EQ(bar->items().size(), 1u);
    EXPECT_EQ(bar->topItem()->title(), "Info");
    ASSERT_TRUE(bar->topItem()->rightBarButtonItem());
    EXPECT_EQ(bar->topItem()->rightBarButtonItem()->systemItem(), ui::BarButtonSystemItem::Cancel);
    EXPECT_EQ(bar->topItem()->backBarButtonItem()->title(), "Back");
    EXPECT_EQ(canvas->loadingView()->frame(), Rect(145, 289, 30, 30));
    EXPECT_EQ(canvas->webView()->request().url, canvas->webUrl());
    EXPECT_EQ(canvas->webView()->alpha(), 1.0);
    EXPECT_FALSE(canvas->loadingView()->isAnimating());
    EXPECT_EQ(canvas->backView()->backgroundColor(), kestrel::canvasColor());
    EXPECT_EQ(count(*canvas->adImpression(), kestrel::kAdStateCanvasLoaded), 1);
}

TEST_F(CanvasTest, TheListStartsPartlyRaisedWhenItHasMoreRowsThanShownAtStart) {
    loadAds(canvasStream(5));
    auto canvas = open();
    ASSERT_TRUE(canvas);
    auto list = canvas->adListView();
    // The screen is 480 high and the handle 29, so fully lowered is 480 - 29 = 451, with only the
    // handle showing. Fully raised shows all five rows: 451 - 5 * 48 = 211.
    EXPECT_EQ(list->lowerLocationLimit(), 451);
    EXPECT_EQ(list->upperLocationLimit(), 211);
    // At the start 2.5 rows show: 451 - 2.5 * 48 = 331. The height still covers all five rows and
    // the handle, 269 points, so the list reaches past the bottom of the screen until it is
    // raised.
    EXPECT_EQ(list->frame(), Rect(0, 331, 320, 5 * 48 + 29));
    EXPECT_FALSE(list->isHidden());
    // The web view's height followed the list (from 311 at 335 to 331).
    EXPECT_EQ(canvas->webView()->frame(), Rect(0, 44, 320, 307));
    // Five rows below the handle, each a banner of its own, none repeating the canvas's ad.
    int rows = 0;
    // The list has other children than its rows, so the cast picks the rows out. The position
    // check also needs them to come in order from the top.
    for (const auto& child : list->subviews())
        if (auto row = std::dynamic_pointer_cast<kestrel::KestrelAdCanvasView>(child)) {
            EXPECT_EQ(row->frame().origin.y, 29 + rows * 48);
            EXPECT_NE(row->ad()->adId(), 101);
            EXPECT_FALSE(row->advertiserLabel()->isHidden());
            EXPECT_FALSE(row->sellMessageLabel());
            // Hook names count from 1 while `rows` counts from 0.
            EXPECT_EQ(row->hook(), "Kestrel_Canvas_Hook_" + std::to_string(rows + 1));
            ++rows;
        }
    EXPECT_EQ(rows, 5);
}

// Two rows are fewer than the 2.5 asked for, so the start is held at the upper limit, 451 - 2 * 48
// = 355, and not at 331, which would leave a gap below the last row.
TEST_F(CanvasTest, WithFewRowsTheListStartsRaisedToItsLastRow) {
    loadAds(canvasStream(2));
    auto canvas = open();
    ASSERT_TRUE(canvas);
    auto list = canvas->adListView();
    EXPECT_EQ(list->upperLocationLimit(), 355);
    EXPECT_EQ(list->frame().origin.y, 355);
    // The page reaches 20 points below the list's top edge: 355 - 44 + 20 = 331. That this equals
    // the start position in the five-row test is chance.
    EXPECT_EQ(canvas->webView()->frame().size.height, 331);
}

// The list is still created in both cases, which is what lets `open()` finish; it is hidden, takes
// no touches and stays at the lower limit.
TEST_F(CanvasTest, NoRowsOrNoHandleHideTheList) {
    for (auto [rows, handle] : {std::pair{0, true}, std::pair{3, false}}) {
        SCOPED_TRACE(rows);
        // A new parser for each pass keeps the handle code sent in the first pass from answering
        // in the second, which must have none.
        KestrelAdParser::recreateInstance();
        loadAds(canvasStream(rows, "2.5", handle));
        auto canvas = open();
        ASSERT_TRUE(canvas);
        auto list = canvas->adListView();
        EXPECT_TRUE(list->isHidden());
        EXPECT_FALSE(list->isUserInteractionEnabled());
        EXPECT_EQ(list->frame().origin.y, 451);
        // Removes the window at once, without the closing animation, so the next pass opens a
        // canvas of its own.
        canvas->removeCanvasWindow();
    }
}

TEST_F(CanvasTest, DragsStopAtTheLimitsAndTheWebViewFollows) {
    loadAds(canvasStream(5));
    auto canvas = open();
    ASSERT_TRUE(canvas);
    auto list = canvas->adListView();
    auto window = KestrelAdCanvasViewController::canvasWindow();
    // Heights are compared with the one at the start, so the checks below hold the web view to
    // moving by exactly as much as the list does.
    double webHeight = canvas->webView()->frame().size.height;
    double y = list->frame().origin.y;
    // The handle's top left corner, in the window.
    ui::Point handle = list->convertPointToView({1, 1}, window.get());
    // A drag on the handle far up stops at the upper limit.
    window->touchesBeganAt({handle}, 0, 0);
    // Between the limits the list follows the finger point for point: 331 - 50 = 281.
    window->touchesMovedTo({{handle.x, handle.y - 50}}, 0.1);
    EXPECT_TRUE(list->dragInProgress());
    EXPECT_EQ(list->frame().origin.y, y - 50);
    // Measured from where the touch began, this asks for 331 - 400 = -69, and the list stops at
    // 211.
    window->touchesMovedTo({{handle.x, handle.y - 400}}, 0.2);
    window->touchesEndedAt({{handle.x, handle.y - 400}}, 0.3);
    EXPECT_FALSE(list->dragInProgress());
    EXPECT_EQ(list->frame().origin.y, 211);
    // The list rose by 120, so the web view shrinks by 120, from 307 to 187.
    EXPECT_EQ(canvas->webView()->frame().size.height, webHeight + (211 - y));
    // Far down on a row: it stops at the lower one, and the row takes it for no tap.
    ui::Point row = list->convertPointToView({160, 40}, window.get());
    // The point lies 40 below the list's top, inside the first row, which spans 29 to 77. A drag
    // must therefore work from a row as well as from the handle.
    window->touchesBeganAt({row}, 1, 0);
    window->touchesMovedTo({{row.x, row.y + 1000}}, 1.1);
    window->touchesEndedAt({{row.x, row.y + 1000}}, 1.2);
    EXPECT_EQ(list->frame().origin.y, 451);
    EXPECT_FALSE(list->dragInProgress());
    // Now 120 lower than at the start, the list leaves the web view 307 + 120 = 427 points. Only
    // the height changes; its top stays under the bar.
    EXPECT_EQ(canvas->webView()->frame().size.height, webHeight + (451 - y));
    EXPECT_EQ(canvas->webView()->frame().origin.y, 44);
    // A tap on a row pushes a second canvas, so a single controller on the stack shows that the
    // drag was not also taken as a tap.
    EXPECT_EQ(canvas->navigationController()->viewControllers().size(), 1u);
}

TEST_F(CanvasTest, ATapOnTheListTogglesItBetweenRaisedAndLowered) {
    loadAds(canvasStream(5));
    auto canvas = open();
    ASSERT_TRUE(canvas);
    auto list = canvas->adListView();
    auto window = KestrelAdCanvasViewController::canvasWindow();
    // The point is converted anew for each tap because the list moves in between: the handle's
    // corner is at window height 332 first, then 212, then 452.
    auto tapHandle = [&] { window->tap(list->convertPointToView({1, 1}, window.get())); };
    tapHandle();
    EXPECT_EQ(list->frame().origin.y, 211) << "from anywhere but raised: raised";
    tapHandle();
    EXPECT_EQ(list->frame().origin.y, 451) << "raised: lowered";
    tapHandle();
    EXPECT_EQ(list->frame().origin.y, 211);
}

TEST_F(CanvasTest, ALaterPageAddsNoSecondList) {
    loadAds(canvasStream(5));
    auto canvas = open();
    ASSERT_TRUE(canvas);
    // True means the web view goes on to load the link, unlike a store link, for which `tapLink`
    // answers false.
    EXPECT_TRUE(canvas->webView()->tapLink(server->url("/other")));
    ASSERT_TRUE(pumpUntil(
        [&] { return canvas->webView()->request().url == server->url("/other") && !canvas->webView()->isLoading(); }));
    // Lets work queued by the end of the load run first, so that a second list, if one were added,
    // would be there to be counted.
    pump();
    EXPECT_EQ(listsIn(*canvas->backView()), 1);
    EXPECT_EQ(count(*canvas->adImpression(), kestrel::kAdStateCanvasLoaded), 1);
}

// The canvas refuses the load in its web view and follows the link over a connection of its own.
// The checks straight after the tap run without pumping, so the dimming must happen within the tap
// itself.
TEST_F(CanvasTest, StoreLinksAreFollowedThroughTheirReferralAndNeverLoaded) {
    loadAds(canvasStream(5));
    auto canvas = open();
    ASSERT_TRUE(canvas);
    std::string link = server->url("/getIPhoneApp.do?app=9");
    // `requestedLoads()` also counts loads that are refused, so it grows by one although the page
    // does not change.
    auto loadsBefore = canvas->webView()->requestedLoads().size();
    EXPECT_FALSE(canvas->webView()->tapLink(link));
    EXPECT_EQ(canvas->webView()->request().url, canvas->webUrl()) << "the page stays";
    EXPECT_EQ(canvas->webView()->requestedLoads().size(), loadsBefore + 1);
    // Dimmed while the referral runs.
    EXPECT_EQ(canvas->webView()->alpha(), 0.25);
    EXPECT_FALSE(canvas->adListView()->isUserInteractionEnabled());
    EXPECT_TRUE(canvas->loadingView()->isAnimating());
    EXPECT_TRUE(ui::Application::sharedApplication().isNetworkActivityIndicatorVisible());
    ASSERT_TRUE(canvas->appStoreConnection());
    ASSERT_TRUE(pumpUntil([] { return !ui::Application::sharedApplication().openedURLs().empty(); }));
    // What opens is the last address that redirected.
    EXPECT_EQ(ui::Application::sharedApplication().openedURLs(), (std::vector<std::string>{server->url("/hop")}));
    auto impression = canvas->adImpression();
    // The history keeps the opened referral after the current state has moved on to the store, so
    // the two are checked in different ways.
    EXPECT_EQ(count(*impression, kestrel::kAdStateStoreReferralOpened), 1);
    EXPECT_EQ(impression->currentState(), kestrel::kAdStateStoreOpened);
}

TEST_F(CanvasTest, AReferralWithoutRedirectsOpensNothing) {
    referral = "none";
    loadAds(canvasStream(5));
    auto canvas = open();
    ASSERT_TRUE(canvas);
    canvas->webView()->tapLink(server->url("/getIPhoneApp.do?app=9"));
    // Nothing will be opened that could be waited for, so the state is the sign that the referral
    // ended. It reaches `kAdStateStoreOpened` even though no address was handed to the
    // application.
    ASSERT_TRUE(pumpUntil([&] { return canvas->adImpression()->currentState() == kestrel::kAdStateStoreOpened; }));
    EXPECT_TRUE(ui::Application::sharedApplication().openedURLs().empty());
}

TEST_F(CanvasTest, AFailedReferralUndimsTheCanvasAndOpensNothing) {
    referral = "fail";
    loadAds(canvasStream(5));
    auto canvas = open();
    ASSERT_TRUE(canvas);
    canvas->webView()->tapLink(server->url("/getIPhoneApp.do?app=9"));
    // The web view's alpha drops to 0.25 while the referral runs, so its return to 1.0 marks the
    // failure as handled.
    ASSERT_TRUE(pumpUntil([&] { return canvas->webView()->alpha() == 1.0; }));
    EXPECT_TRUE(canvas->adListView()->isUserInteractionEnabled());
    EXPECT_TRUE(canvas->webView()->isUserInteractionEnabled());
    EXPECT_FALSE(canvas->loadingView()->isAnimating());
    EXPECT_TRUE(canvas->loadingView()->isHidden());
    EXPECT_FALSE(ui::Application::sharedApplication().isNetworkActivityIndicatorVisible());
    EXPECT_TRUE(ui::Application::sharedApplication().openedURLs().empty());
    // A failed referral stays in this state, while one that ends without redirects moves on to
    // `kAdStateStoreOpened`.
    EXPECT_EQ(canvas->adImpression()->currentState(), kestrel::kAdStateStoreReferralOpened);
}

// The delegate is driven by hand, with no canvas and no connection, because a loopback server
// cannot itself answer from addresses such as these.
TEST_F(CanvasTest, AReferralEndingAtAnAddressThatIsNotTheWebsOrTheStoresOpensNothing) {
    for (const char* end : {"tel:5551234", "file:///etc/passwd", "javascript:alert(1)"}) {
        auto referral = std::make_shared<kestrel::KestrelAdAppStoreConnectionDelegate>(nullptr);
        auto redirect = network::URLResponse(*foundation::URL::parse(end), 302, "HTTP/1.1 302 Found", {});
        // The delegate takes the address from the response that redirected, not from the request
        // that follows. The ordinary loopback address in the request therefore plays no part in
        // the outcome.
        referral->willSendRequest(nullptr, *network::URLRequest::withString(server->url("/x")), redirect);
        referral->connectionDidFinishLoading(nullptr);
        EXPECT_TRUE(ui::Application::sharedApplication().openedURLs().empty()) << end;
    }
    // Web and store schemes may open, and upper case makes no difference, as `HTTPS` shows.
    for (const char* end : {"http://a.example/x", "HTTPS://a.example/", "itms://a.example/app", "itms-apps://a.example/app"})
        EXPECT_TRUE(kestrel::KestrelAdAppStoreConnectionDelegate::mayOpen(end)) << end;
}

TEST_F(CanvasTest, AFailedPageShowsInternetUnavailableWithACancelButton) {
    loadAds(canvasStream(5));
    auto canvas = open();
    ASSERT_TRUE(canvas);
    // The failure is reported to the canvas directly, so the test needs no load that really fails.
    canvas->webViewDidFailLoadWithError(*canvas->webView(),
                                        foundation::Error("NSURLErrorDomain", -1004, {{"NSLocalizedDescription", "no"}}));
    auto error = canvas->errorView();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->superview(), canvas->backView());
    EXPECT_EQ(error->frame(), Rect(0, 0, 320, 480));
    EXPECT_EQ(error->backgroundColor(), kestrel::canvasColor());
    // The order matters to the casts below: the label first, then the button. Both are centred on
    // x = 160, and the button starts where the label ends, 254 + 50 = 304.
    ASSERT_EQ(error->subviews().size(), 2u);
    auto label = std::dynamic_pointer_cast<ui::Label>(error->subviews()[0]);
    auto button = std::dynamic_pointer_cast<ui::Button>(error->subviews()[1]);
    ASSERT_TRUE(label && button);
    EXPECT_EQ(label->text(), "Internet unavailable");
    EXPECT_EQ(label->frame(), Rect(60, 254, 200, 50));
    EXPECT_EQ(button->frame(), Rect(110, 304, 100, 50));
    EXPECT_EQ(button->titleForState(ui::kControlStateNormal), "Cancel");
    EXPECT_FALSE(ui::Application::sharedApplication().isNetworkActivityIndicatorVisible());
    button->tap();
    // The canvas stays the open one until its closing animation is over, so this has to be waited
    // for.
    EXPECT_TRUE(pumpUntil([] { return !KestrelAdCanvasViewController::getOpenCanvasController(); }));
    EXPECT_EQ(ui::Application::sharedApplication().keyWindow(), host);
}

// The window itself keeps its portrait frame; the navigation view inside is turned a quarter, one
// way or the other, and the window leaves sideways by its width of 320.
TEST_F(CanvasTest, LandscapeCanvasesTurnAndSlideFromTheirSide) {
    loadAds(canvasStream(5));
    struct Case {
        const char* orientation;
        double b, c, closedX;
    };
    for (const Case& c : {Case{"landscapeRight", 1, -1, -320}, Case{"landscapeLeft", -1, 1, 320}}) {
        SCOPED_TRACE(c.orientation);
        auto delegate = std::make_shared<RecordingAdDelegate>();
        KestrelAPI::setAppRingDelegate(delegate);
        auto canvas = open(c.orientation);
        ASSERT_TRUE(canvas);
        auto navigationView = canvas->navigationController()->view();
        EXPECT_EQ(navigationView->frame().size.width, 480.1);
        auto t = navigationView->transform();
        EXPECT_NEAR(t.a, 0, 1e-9);
        EXPECT_NEAR(t.b, c.b, 1e-9);
        EXPECT_NEAR(t.c, c.c, 1e-9);
        // Turning a 480 by 320 view about its centre and fitting it to the portrait screen moves
        // the centre from (240, 160) to (160, 240), hence -80 and 80 for both directions.
        EXPECT_NEAR(t.tx, -80, 1e-9);
        EXPECT_NEAR(t.ty, 80, 1e-9);
        EXPECT_EQ(canvas->navBar()->frame().size.height, 32);
        EXPECT_EQ(canvas->webUrl().rfind(KestrelAPI::landscapeCanvasURL(), 0), 0u);
        // The turned screen is 320 high, so the lower limit is 320 - 29 = 291.
        EXPECT_EQ(canvas->adListView()->lowerLocationLimit(), 291);
        // Kept before closing, because the window is still examined after the canvas has gone.
        auto window = KestrelAdCanvasViewController::canvasWindow();
        canvas->cancel();
        // The frame holds its final value as soon as the animation is committed, so it can be
        // checked before the wait.
        EXPECT_EQ(window->frame().origin.x, c.closedX);
        EXPECT_EQ(window->frame().origin.y, 0);
        ASSERT_TRUE(pumpUntil([] { return !KestrelAdCanvasViewController::getOpenCanvasController(); }));
        EXPECT_TRUE(window->isHidden());
        EXPECT_EQ(delegate->messages.back(), "close");
        EXPECT_EQ(ui::Application::sharedApplication().keyWindow(), host);
    }
}

TEST_F(CanvasTest, APortraitCanvasClosesDownwards) {
    loadAds(canvasStream(5));
    auto canvas = open();
    ASSERT_TRUE(canvas);
    auto window = KestrelAdCanvasViewController::canvasWindow();
    // Drops the opening animation, so the last one committed below belongs to the close.
    ui::View::clearCommittedAnimations();
    canvas->navBar()->topItem()->rightBarButtonItem()->tap();
    // One full screen height down, which puts the window just below the visible area.
    EXPECT_EQ(window->frame().origin, (ui::Point{0, 480}));
    ASSERT_FALSE(ui::View::committedAnimations().empty());
    EXPECT_EQ(ui::View::committedAnimations().back().name, "canvasClose");
    ASSERT_TRUE(pumpUntil([] { return !KestrelAdCanvasViewController::getOpenCanvasController(); }));
    EXPECT_EQ(ui::Application::sharedApplication().keyWindow(), host);
}

TEST_F(CanvasTest, ARowTapPushesAnotherCanvasThatTheBarTakesBack) {
    loadAds(canvasStream(5));
    auto canvas = open();
    ASSERT_TRUE(canvas);
    auto navigation = canvas->navigationController();
    auto window = KestrelAdCanvasViewController::canvasWindow();
    // The middle of the first row: 29 for the handle plus half of 48. With the list starting at
    // 331, the tap lands at window height 384.
    window->tap(canvas->adListView()->convertPointToView({160, 29 + 24}, window.get()));
    pump();
    ASSERT_EQ(navigation->viewControllers().size(), 2u);
    auto second = std::dynamic_pointer_cast<KestrelAdCanvasViewController>(navigation->topViewController());
    ASSERT_TRUE(second);
    // The second canvas belongs to the row's ad, not to the ad that opened the first.
    EXPECT_NE(second->ad()->adId(), 101);
    ASSERT_TRUE(pumpUntil([&] { return second->adListView() != nullptr; }));
    ASSERT_EQ(second->navBar()->items().size(), 2u);
    EXPECT_TRUE(canvas->isHidden());
    // Its bar's back button pops it; the first canvas shows again.
    second->navBar()->tapBackButton();
    pump();
    EXPECT_EQ(navigation->viewControllers().size(), 1u);
    EXPECT_FALSE(canvas->isHidden());
    EXPECT_EQ(KestrelAdCanvasViewController::getOpenCanvasController(), canvas);
}

// The canvas shows the ad server's pages: its page's script, link and redirect to a file are
// refused, and a canvas whose address is a file loads nothing.
TEST_F(CanvasTest, ItsPagesNeverReachAFile) {
    const std::string secret = "file:///etc/passwd";
    loadAds(canvasStream(1));
    auto canvas = open();
    ASSERT_TRUE(canvas);
    auto page = canvas->webView();
    const std::string shown = page->request().url;
    // Three ways for a page to lead elsewhere are tried in turn: its script, a tapped link and a
    // server redirect. Each must be refused on its own.
    EXPECT_FALSE(page->navigateFromScript(secret));
    EXPECT_FALSE(page->tapLink(secret));
    EXPECT_FALSE(page->redirect(secret));
    pump();
    EXPECT_EQ(page->request().url, shown);
    // A refused link must not be taken for a store link either, so no referral connection may have
    // started.
    EXPECT_FALSE(canvas->appStoreConnection());
    canvas->removeCanvasWindow();

    KestrelAPI::setCanvasURL(secret);
    // `open()` is not used here because it waits for the list, which comes only with a loaded
    // page, and this canvas loads none. The canvas itself still opens.
    KestrelAPI::openCatalog("home", "portrait", true);
    auto opened = KestrelAdCanvasViewController::getOpenCanvasController();
    ASSERT_TRUE(opened);
    pump();
    EXPECT_EQ(opened->webView()->request().url.rfind("file:", 0), std::string::npos) << opened->webView()->request().url;
    EXPECT_TRUE(ui::Application::sharedApplication().openedURLs().empty());
}

} // namespace
} // namespace kestrel_ads_test
