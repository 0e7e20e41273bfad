// The bridge of an html module: launch, the module folder, page start and load, link routing,
// command dispatch, rotation, launch URLs, and what node makes of the injected script.
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/URL.h"
#include "platform/ui/UI.h"
#include "src/bridge/InvokedUrlCommand.h"
#include "src/bridge/OrventWebBridgeDelegate.h"
#include "src/bridge/SensorCommands.h"
#include "src/bridge/UIControls.h"
#include "src/bridge/WBJSON.h"
#include "tests/support/ExternalPeer.h"
#include "tests/support/LoopbackHTTPServer.h"
#include "tests/support/OfflineWebPages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace quillan;
using bridge::OrventWebBridgeDelegate;
using bridge::WebBridgeCommand;
using bridge::WebBridgeDelegate;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;
namespace fs = std::filesystem;

namespace {

// A command class that records what reaches it.
class Recorder : public WebBridgeCommand {
public:
    using WebBridgeCommand::WebBridgeCommand;
    // One run of the command. scriptsBefore is the number of scripts the page had evaluated when
    // the command was entered, so a test can prove that the ready statement came before the
    // command and not merely at some point.
    struct Call {
        Arguments arguments;
        Options options;
        std::size_t scriptsBefore;
    };
    // The script count is taken on entry, before the command could answer the page. A recorder
    // with no web view records 0 instead of failing.
    void run(const Arguments& arguments, const Options& options) {
        calls.push_back({arguments, options, webView() ? webView()->evaluatedScripts().size() : 0});
    }
    std::vector<Call> calls;
};

// The lambda runs once, on the first call, and the bridges made by launch() share the one table.
// Location and Movie are not in it, so tests that launch this way can look for the "not defined in
// class" log line as proof that the bridge asked for them.
const bridge::WebBridgeCommandTable& testTable() {
    static const bridge::WebBridgeCommandTable table = [] {
        bridge::WebBridgeCommandTable t;
        t.add<Recorder>("Recorder", {{"run", &Recorder::run}});
        t.add<bridge::Bonjour>("Bonjour", {{"start", &bridge::Bonjour::start}, {"stop", &bridge::Bonjour::stop}});
        return t;
    }();
    return table;
}

} // namespace

// Gives each test a bundle folder of its own and resets the application, device and alert records
// that tests share. A test that needs other files writes or removes them before it launches a
// bridge, because the launch and the page load read them.
class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetUi();
        // Counts up through the whole process: the first test works in bundle-1, the next in
        // bundle-2. TearDown leaves the folders on disk, so without the number a test would find
        // files that an earlier one had changed or added.
        static int serial = 0;
        bundle = fs::path(foundation::homeDirectory()) / ("bundle-" + std::to_string(++serial));
        fs::create_directories(bundle);
        // "Sideways" is no orientation name and stands between two that are, so the launch test
        // can see that it is dropped without disturbing the order of the others. The scheme
        // "guide" is the one the launch URL tests open the app with.
        writePlist("Info.plist", Value(Dictionary{
                                     {"UISupportedInterfaceOrientations",
                                      Value(Array{"UIInterfaceOrientationLandscapeLeft", "Sideways",
                                                  "UIInterfaceOrientationPortrait"})},
                                     {"CFBundleURLTypes",
                                      Value(Array{Value(Dictionary{{"CFBundleURLSchemes", Value(Array{"guide"})}})})},
                                 }));
        // The line break and the two spaces in the title are deliberate: the page title is
        // expected back as "Harbour Guide", with the run of white space made one space.
        writeFile("webbridge_www/Guide/index.html", "<html><head><title>Harbour\n  Guide</title></head></html>");
        writeFile("webbridge_www/Guide/css/site.css", "body {}");
        writeFile("webbridge_www/Other/index.html", "<title>Other</title>");
        // The file ends with a line break, yet the page is expected to receive exactly "0.9.4", so
        // the break has to be trimmed on the way.
        writeFile("VERSION", "0.9.4\n");
        // The bundle ships a page-start movie (TheStandardCommandsAnswerTheModulePage takes it away).
        writeFile("default.mov", "movie");
        // This file configures the bridge itself. The dictionary under a command class's name
        // becomes that command's settings(), so Recorder is given {speed: 3}, while
        // TopActivityIndicator chooses the spinner style.
        writePlist("WebBridge.plist", Value(Dictionary{{"Recorder", Value(Dictionary{{"speed", 3}})},
                                                       {"TopActivityIndicator", "white"}}));
        // Unlike WebBridge.plist, this file is meant for the page, which receives it as
        // window.Settings.
        writePlist("Settings.plist", Value(Dictionary{{"color", "blue"}, {"size", 12}}));
        foundation::setBundleDirectory(bundle.string());
        // The previous test's bundle may still be cached, so the caches are dropped once the new
        // directory is set. Otherwise this test could be answered from files that are not its own.
        foundation::resetBundleCaches();
        auto& device = ui::Device::currentDevice();
        device.setModel("Handheld");
        device.setSystemVersion("4.0");
        device.setName("Test Unit");
        // The device facts are fixed values so that the expected DeviceInfo script can be written
        // out in full and compared exactly.
        device.setUniqueIdentifier("0123456789abcdef0123456789abcdef01234567");
    }
    void TearDown() override {
        // The bridges go first, while the bundle directory and the shared application they were
        // launched with are still in place.
        bridges.clear();
        foundation::setBundleDirectory("");
        foundation::resetBundleCaches();
        // The flag is static and resetUi() does not set it. The mail test leaves it false, which
        // would otherwise carry over into whichever test runs next.
        ui::MailComposeViewController::setCanSendMail(true);
        resetUi();
    }
    // Called both before and after a test, because these objects belong to the process and not to
    // the fixture: opened URLs, the status bar orientation and shown alerts would otherwise leak
    // from one test to another.
    static void resetUi() {
        ui::Application::sharedApplication().reset();
        ui::Device::currentDevice().reset();
        ui::AlertView::clearRecords();
    }

    // Binary mode keeps line ends as given on every platform. The stream is a temporary that
    // closes at the end of its statement, so the file is complete on disk when the method returns.
    void writeFile(const std::string& relative, const std::string& text) {
        fs::path path = bundle / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // The assertion leaves only this helper when the write fails: the failure is recorded and the
    // calling test carries on. XML is the default; a caller whose text XML cannot hold passes
    // Binary.
    void writePlist(const std::string& relative, const Value& value,
                    foundation::PropertyListFormat format = foundation::PropertyListFormat::XML) {
        ASSERT_TRUE(foundation::PropertyList::writeFile(value, (bundle / relative).string(), format));
    }

    // Launches a bridge over the current bundle with the test table; the template argument chooses
    // between the shell's bridge and the plain one. With finish false it returns while the page is
    // still loading, which is the moment to look at the spinner. The fixture keeps a reference, so
    // the bridge lives until TearDown even if the caller ignores the result.
    template <class Bridge = OrventWebBridgeDelegate>
    std::shared_ptr<Bridge> launch(const std::string& module = "Guide", bool finish = true) {
        auto made = std::make_shared<Bridge>(testTable());
        // The name has to be set before the launch call, which finds the start page in the folder
        // of that name.
        made->setModuleName(module);
        made->applicationDidFinishLaunching(ui::Application::sharedApplication());
        bridges.push_back(made);
        if (finish) settle(*made->webView());
        return made;
    }
    // Loading goes on in the main run loop, so a test has to run that loop before it can look at a
    // finished page. The limit of 5 keeps a page that does not finish from hanging the whole run.
    static void settle(ui::WebView& web) {
        foundation::RunLoop::main().runUntil([&] { return !web.isLoading(); }, 5);
    }
    // Gives an empty string when nothing has been evaluated, so callers can search the result
    // without checking the list first. It returns a copy, which stays good when further scripts
    // are evaluated.
    static std::string lastScript(const ui::WebView& web) {
        return web.evaluatedScripts().empty() ? "" : web.evaluatedScripts().back();
    }
    // Null when the bridge gives no object for the name or one of another class; tests that cannot
    // rely on an earlier run of the command check for that.
    static std::shared_ptr<Recorder> recorder(WebBridgeDelegate& bridge) {
        return std::dynamic_pointer_cast<Recorder>(bridge.getCommandInstance("Recorder"));
    }

    fs::path bundle;
    // Strong references that keep launched bridges alive for the length of a test. A test that
    // wants to see a bridge destroyed has to clear this list as well as its own pointer.
    std::vector<std::shared_ptr<WebBridgeDelegate>> bridges;
};

// ---- Launch ---------------------------------------------------------------------------------

TEST_F(BridgeTest, LaunchReadsOrientationsSettingsAndLoadsTheStartPage) {
    auto b = launch();
    auto& app = ui::Application::sharedApplication();
    // The numbers are 4 for landscape left and 1 for portrait, in the order Info.plist lists them,
    // with "Sideways" left out.
    EXPECT_EQ(b->viewController()->supportedOrientations(), (std::vector<int>{4, 1}));
    // The first orientation of the list is the one the app starts in, here 4.
    EXPECT_EQ(app.statusBarOrientation(), 4);
    EXPECT_EQ(b->settings()["TopActivityIndicator"], Value("white"));
    auto web = b->webView();
    ASSERT_TRUE(web);
    EXPECT_EQ(web->frame(), b->viewController()->view()->bounds());
    EXPECT_EQ(web->superview(), b->viewController()->view());
    EXPECT_EQ(web->delegate(), b);
    ASSERT_EQ(web->requestedLoads().size(), 1u);
    EXPECT_EQ(web->requestedLoads()[0].url, foundation::URL::fileURLWithPath((bundle / "webbridge_www/Guide/index.html").string()).absoluteString());
    EXPECT_EQ(web->requestedLoads()[0].timeoutInterval, 20);
    EXPECT_EQ(web->pageTitle(), "Harbour Guide");
    EXPECT_EQ(b->imageView()->tag(), 1);
    EXPECT_EQ(b->activityView()->tag(), 2);
    // The shell's bridge hands the screen over and hides its own window.
    EXPECT_TRUE(b->window()->isHidden());
    // With no superview the screen is free to be placed in another container, which is what the
    // tab test below does with it.
    EXPECT_EQ(b->viewController()->view()->superview(), nullptr);
    EXPECT_EQ(b->imageView()->superview(), b->window());
}

// As a tab of the app (in a navigation controller, over the app's tab bar) the page fills its
// screen's view and no more: a native tab bar the page puts at the bottom sits above the app's.
TEST_F(BridgeTest, ThePageFillsItsScreenAsATab) {
    // The screen is nested as the app would nest it, in a navigation controller inside a tab bar
    // controller, and the window is made visible so that the layout takes place before anything is
    // measured.
    auto b = launch();
    auto navigation = std::make_shared<ui::NavigationController>(b->viewController());
    auto tabs = std::make_shared<ui::TabBarController>();
    tabs->setViewControllers({navigation});
    auto window = std::make_shared<ui::Window>(ui::Screen::mainScreen().bounds());
    window->setRootViewController(tabs);
    window->makeKeyAndVisible();
    auto view = b->viewController()->view();
    auto web = b->webView();
    // Shows that the surrounding bars really took height from the screen. If the view still had
    // the full height of the display, the equality that follows would say nothing about resizing.
    EXPECT_LT(view->frame().size.height, ui::Screen::mainScreen().bounds().size.height);
    EXPECT_EQ(web->frame(), view->bounds());

    auto controls = std::make_shared<bridge::UIControls>(web, b, std::nullopt);
    // Create comes before show: the first makes the native bar, the second puts it on the screen
    // and shortens the web view to make room.
    controls->createTabBar({}, {});
    controls->showTabBar({}, {});
    const ui::Rect bar = controls->tabBar()->frame();
    EXPECT_EQ(bar.maxY(), view->bounds().maxY()) << "at the bottom of its screen, above the app's tab bar";
    // The page ends exactly where the native bar begins, so the bar neither covers content nor
    // leaves a strip between them.
    EXPECT_EQ(web->frame().maxY(), bar.origin.y);
    // The app's tab bar starts where the screen's view ends.
    const ui::Rect inWindow = view->convertRectToView(view->bounds(), nullptr);
    // The two views have different parents, so both edges are converted to window coordinates
    // before they are compared. Less-or-equal allows a gap between them but no overlap.
    EXPECT_LE(inWindow.maxY(), tabs->tabBar()->convertRectToView(tabs->tabBar()->bounds(), nullptr).origin.y);
}

// The counterpart of the first launch test: WebBridgeDelegate itself leaves the screen in its own
// visible window, whereas OrventWebBridgeDelegate takes it out and hides the window.
TEST_F(BridgeTest, ThePlainBridgeKeepsItsWindow) {
    auto b = launch<WebBridgeDelegate>();
    EXPECT_FALSE(b->window()->isHidden());
    EXPECT_EQ(b->viewController()->view()->superview(), b->window());
    // After the load the screen is in front of the start image and spinner, both hidden.
    EXPECT_EQ(b->window()->subviews().back(), b->viewController()->view());
    EXPECT_TRUE(b->imageView()->isHidden());
    EXPECT_TRUE(b->activityView()->isHidden());
    // The network indicator in the status bar has to be off once the load has ended, like the
    // spinner.
    EXPECT_FALSE(ui::Application::sharedApplication().isNetworkActivityIndicatorVisible());
}

TEST_F(BridgeTest, OrientationNames) {
    struct Case {
        Value names;
        std::vector<int> expected;
    };
    // No value, an empty list and a list of nothing but unknown names all come out as portrait,
    // {1}, so the result is not empty in any of these cases. The last case fixes the number of
    // each name and shows that the order given is kept and not sorted.
    const Case cases[] = {
        {Value(), {1}},
        {Value(Array()), {1}},
        {Value(Array{"Nonsense"}), {1}},
        {Value(Array{"UIInterfaceOrientationPortraitUpsideDown", "UIInterfaceOrientationLandscapeRight",
                     "UIInterfaceOrientationLandscapeLeft", "UIInterfaceOrientationPortrait"}),
         {2, 3, 4, 1}},
    };
    for (const Case& c : cases) EXPECT_EQ(WebBridgeDelegate::parseInterfaceOrientations(c.names), c.expected);
    // SetUp's Info.plist names orientations, so it is replaced by an empty one, and the caches are
    // dropped in case the old one has been read.
    writePlist("Info.plist", Value(Dictionary()));
    foundation::resetBundleCaches();
    // The status bar starts at 3 so that the 1 expected below must have been set by the launch and
    // cannot be a value that was there already.
    ui::Application::sharedApplication().setStatusBarOrientation(3);
    auto b = launch();
    EXPECT_EQ(ui::Application::sharedApplication().statusBarOrientation(), 1);
}

TEST_F(BridgeTest, SpinnerStyles) {
    struct Case {
        Value style;
        ui::ActivityIndicatorViewStyle expected;
    };
    // An unknown style such as "purple" and a missing one both fall back to gray.
    const Case cases[] = {
        {Value("whiteLarge"), ui::ActivityIndicatorViewStyle::WhiteLarge},
        {Value("white"), ui::ActivityIndicatorViewStyle::White},
        {Value("gray"), ui::ActivityIndicatorViewStyle::Gray},
        {Value("purple"), ui::ActivityIndicatorViewStyle::Gray},
        {Value(), ui::ActivityIndicatorViewStyle::Gray},
    };
    for (const Case& c : cases) {
        Dictionary settings;
        // A null style leaves the key out altogether, so the last case tests a missing setting and
        // not a setting with a null value.
        if (!c.style.isNull()) settings.set("TopActivityIndicator", c.style);
        writePlist("WebBridge.plist", Value(settings));
        // The launch is not waited for: the spinner animates while the page loads, and once the
        // load is over there would be nothing to see.
        auto b = launch("Guide", false);
        EXPECT_EQ(b->activityView()->activityIndicatorViewStyle(), c.expected);
        EXPECT_TRUE(b->activityView()->isAnimating());
        // Lets this load end before the next round rewrites WebBridge.plist and launches another
        // bridge.
        settle(*b->webView());
    }
}

// The test table has no Location class, so the request made during launch shows up as a log line.
// That is enough to prove that UseLocation leads to startLocation; the next test checks the real
// command.
TEST_F(BridgeTest, UseLocationAsksTheLocationCommand) {
    writePlist("WebBridge.plist", Value(Dictionary{{"UseLocation", true}}));
    foundation::LogCapture log;
    launch();
    EXPECT_TRUE(log.contains("Class method 'startLocation:withDict:' not defined in class 'Location'")) << log.text();
}

// The standard commands behind a launched module: location started at launch, no page-start
// movie asked for in a bundle that has none, a note saved and read back from the module's page.
TEST_F(BridgeTest, TheStandardCommandsAnswerTheModulePage) {
    writePlist("WebBridge.plist", Value(Dictionary{{"UseLocation", true}}));
    // Without the file the bridge should not even try to play a movie, so both the search for the
    // file and the announcement have to be absent from the log.
    fs::remove(bundle / "default.mov");
    foundation::LogCapture log;
    // Built by hand because launch() passes the test table. Without an argument the bridge has the
    // real commands, such as Location and File, behind it.
    auto b = std::make_shared<OrventWebBridgeDelegate>();
    b->setModuleName("Guide");
    b->applicationDidFinishLaunching(ui::Application::sharedApplication());
    // Since launch() is not used, the bridge is added to the list here so that TearDown releases
    // it with the others.
    bridges.push_back(b);
    settle(*b->webView());
    auto location = std::dynamic_pointer_cast<bridge::Location>(b->getCommandInstance("Location"));
    ASSERT_TRUE(location);
    EXPECT_TRUE(location->locationManager()->isUpdatingLocation());
    EXPECT_FALSE(log.contains("default.mov")) << log.text();
    EXPECT_FALSE(log.contains("Going to play default movie")) << log.text();

    auto web = b->webView();
    // Removes what the page load evaluated, so that the list below can be compared whole,
    // including its order.
    web->clearEvaluatedScripts();
    web->tapLink("gap://File.write/notes.txt/Meet%20at%20noon");
    web->tapLink("gap://File.readFile/notes.txt");
    // Each link first readies the queue and then gets its answer. The 12 is the length of the
    // decoded text: "Meet at noon" has 12 characters, while the escaped form in the link has 16.
    // The read hands the text back escaped again.
    const std::vector<std::string> expected{
        "WebBridge.queue.ready = true;", "navigator.fileMgr.writer_oncomplete(\"notes.txt\",12);",
        "WebBridge.queue.ready = true;", "navigator.fileMgr.reader_onloadstart(\"notes.txt\");",
        "navigator.fileMgr.reader_onload(\"notes.txt\",\"Meet%20at%20noon\");"};
    EXPECT_EQ(web->evaluatedScripts(), expected);
    // The note lies in the documents directory, outside the test's own bundle, so it would still
    // be there for later tests.
    fs::remove(fs::path(foundation::documentsDirectory()) / "notes.txt");
}

// A bundle that ships default.mov plays it, repeating, at each page start.
TEST_F(BridgeTest, ThePageStartMovieIsTheBundlesOwn) {
    foundation::LogCapture log;
    auto b = std::make_shared<OrventWebBridgeDelegate>();
    b->setModuleName("Guide");
    b->applicationDidFinishLaunching(ui::Application::sharedApplication());
    bridges.push_back(b);
    settle(*b->webView());
    EXPECT_TRUE(log.contains("Going to play default movie")) << log.text();
    EXPECT_FALSE(log.contains("Can't find filename default.mov")) << log.text();
    bool playing = false;
    // Players that belong to something else may be alive too, so the test searches for one with
    // the bundle's file and does not depend on their number or order.
    for (const auto& player : ui::MoviePlayer::livePlayers())
        playing = playing || player->contentURL() == foundation::URL::fileURLWithPath((bundle / "default.mov").string()).absoluteString();
    EXPECT_TRUE(playing);
}

TEST_F(BridgeTest, MissingFilesLeaveTheLaunchWhole) {
    fs::remove(bundle / "WebBridge.plist");
    fs::remove(bundle / "Settings.plist");
    fs::remove(bundle / "VERSION");
    fs::remove(bundle / "webbridge_www/Guide/index.html");
    foundation::LogCapture log;
    auto b = launch();
    EXPECT_TRUE(b->settings().empty()) << Value(b->settings()).description();
    EXPECT_TRUE(b->webView()->requestedLoads().empty());
    EXPECT_TRUE(log.contains("No start page webbridge_www/Guide/index.html")) << log.text();
    // The "gap" fact comes from the VERSION file. With the file gone the key is left out, not
    // filled with an empty value.
    EXPECT_FALSE(b->deviceProperties().contains("gap"));
    EXPECT_EQ(b->activityView()->activityIndicatorViewStyle(), ui::ActivityIndicatorViewStyle::Gray);
    // A page of the module that does load gets the device facts only; markup of no address is
    // none of the module's pages and learns nothing of the device.
    b->webView()->loadHTMLString("<p>hi</p>",
                                 foundation::URL::fileURLWithPath((bundle / "webbridge_www/Guide/other.html").string())
                                     .absoluteString());
    settle(*b->webView());
    // Settings.plist was removed before the launch, so the script must not mention window.Settings
    // at all.
    EXPECT_EQ(lastScript(*b->webView()).find("window.Settings"), std::string::npos);
    // rfind with position 0 can match only at the very start, so this checks that the script
    // begins with the assignment.
    EXPECT_EQ(lastScript(*b->webView()).rfind("DeviceInfo = {", 0), 0u);
    // The running total is noted because the list of scripts still holds those of earlier pages,
    // which do contain DeviceInfo. The difference tells how many were added by the page without an
    // address.
    const std::size_t scripts = b->webView()->evaluatedScriptCount();
    b->webView()->loadHTMLString("<p>hi</p>");
    settle(*b->webView());
    const auto& evaluated = b->webView()->evaluatedScripts();
    // Starts at the first script added since the total was noted. With 3 scripts in the list and a
    // total that rose from 2 to 3, it starts at index 2. The min keeps the unsigned subtraction
    // from wrapping should the total have risen by more than the list holds.
    for (std::size_t i = evaluated.size() - std::min(evaluated.size(), b->webView()->evaluatedScriptCount() - scripts);
         i < evaluated.size(); ++i)
        EXPECT_EQ(evaluated[i].find("DeviceInfo"), std::string::npos) << evaluated[i];
}

TEST_F(BridgeTest, TheModuleFolderIsTheOnlyPlaceForResources) {
    auto b = launch();
    struct Case {
        const char* path;
        bool found;
    };
    // A path is judged by where it ends up, not by whether it contains "..": css/../index.html
    // stays inside the folder and is found, while ../Other/index.html exists in the bundle and is
    // still refused. A folder and an empty path are not resources either.
    const Case cases[] = {
        {"index.html", true},       {"css/site.css", true},     {"css/../index.html", true},
        {"../Other/index.html", false}, {"/etc/passwd", false}, {"../../VERSION", false},
        {"css/", false},            {"", false},                {"missing.html", false},
    };
    for (const Case& c : cases) EXPECT_EQ(b->pathForResource(c.path).has_value(), c.found) << c.path;
    EXPECT_EQ(*b->pathForResource("index.html"), (bundle / "webbridge_www/Guide/index.html").string());
    // A link out of the folder leads nowhere either.
    fs::create_symlink(bundle / "VERSION", bundle / "webbridge_www/Guide/version.txt");
    // The link has an ordinary name inside the folder and its target exists, so it can be refused
    // only by following it to where it leads.
    EXPECT_FALSE(b->pathForResource("version.txt"));

    // A module name must be one plain folder name. "Guide/../Other" would lead to a real module
    // with a start page, yet nothing is found or loaded. The launch still produces a view
    // controller, so the app has a screen to show.
    for (const char* module : {"", ".", "..", "Guide/../Other", "a/b"}) {
        auto other = launch(module);
        EXPECT_FALSE(other->pathForResource("index.html")) << module;
        EXPECT_TRUE(other->webView()->requestedLoads().empty()) << module;
        EXPECT_TRUE(other->viewController()) << module;
    }
}

// ---- Page start and load --------------------------------------------------------------------

TEST_F(BridgeTest, EveryFinishedPageGetsDeviceFactsAndSettings) {
    foundation::LogCapture log;
    auto b = launch();
    auto web = b->webView();
    const std::string expected =
        "DeviceInfo = {\"platform\":\"Handheld\",\"version\":\"4.0\",\"uuid\":\"0123456789abcdef0123456789abcdef01234567\","
        "\"name\":\"Test Unit\",\"gap\":\"0.9.4\"};\nwindow.Settings = {\"color\":\"blue\",\"size\":12};";
    // The whole script is compared, which fixes the order of the facts, the statement break
    // between the two assignments and the number 12 staying a number.
    EXPECT_EQ(lastScript(*web), expected);
    EXPECT_TRUE(log.contains("result is DeviceInfo = {")) << log.text();
    EXPECT_TRUE(log.contains("Going to play default movie"));
    // The test table has no Movie class, so this line proves that the page start asked for the
    // movie without one having to play.
    EXPECT_TRUE(log.contains("Class method 'play:withDict:' not defined in class 'Movie'"));
    EXPECT_EQ(b->viewController()->describeController(),
              " page=\"webbridge_www/Guide/index.html\" pageTitle=\"Harbour Guide\" injected=[DeviceInfo, Settings]");

    // An http page loaded in place gets none of them: neither the device's facts (its identifier)
    // nor the module's settings, whatever it does to wait for them.
    test::LoopbackHTTPServer server([](const test::HTTPServerRequest&) {
        return test::HTTPServerReply::ok(
            "<title>Elsewhere</title><script>window.onload = function () { setTimeout(function () {"
            " document.title = typeof DeviceInfo + ' ' + typeof window.Settings; }, 10); };</script>",
            {{"Content-Type", "text/html"}});
    });
    // The module page's own script contains both names, so it has to be cleared before the loop
    // below can look for them.
    web->clearEvaluatedScripts();
    EXPECT_TRUE(web->tapLink(server.url("/elsewhere")));
    settle(*web);
    // settle() returns when the load ends, but the page writes its answer into the title from a
    // timer set after that. The second wait is for that change; "undefined undefined" means the
    // page saw neither variable.
    foundation::RunLoop::main().runUntil([&] { return web->pageTitle() != "Elsewhere"; }, 2);
    EXPECT_EQ(web->pageTitle(), "undefined undefined");
    for (const std::string& script : web->evaluatedScripts()) {
        EXPECT_EQ(script.find("DeviceInfo"), std::string::npos) << script;
        EXPECT_EQ(script.find("Settings"), std::string::npos) << script;
    }
    EXPECT_EQ(b->viewController()->describeController().find("injected"), std::string::npos);
    EXPECT_TRUE(log.contains("No device facts for " + server.url("/elsewhere"))) << log.text();
    // Back on the module's own page, they come again.
    web->goBack();
    settle(*web);
    EXPECT_EQ(lastScript(*web), expected);
}

TEST_F(BridgeTest, SettingsTheWriterRefusesAreNotAssigned) {
    // A property list can hold a date but JSON has no type for one, so the writer refuses this
    // dictionary as a whole.
    writePlist("Settings.plist", Value(Dictionary{{"when", Value(foundation::Date{86400})}}));
    foundation::LogCapture log;
    auto b = launch();
    const std::string script = lastScript(*b->webView());
    EXPECT_EQ(script.rfind("DeviceInfo = {", 0), 0u);
    EXPECT_EQ(script.find("Settings"), std::string::npos);
    // A failed conversion must not be pasted into the script as the text of a null object.
    EXPECT_EQ(script.find("(null)"), std::string::npos);
    EXPECT_TRUE(log.contains("JSON serialisation not supported for NSDate")) << log.text();
    EXPECT_EQ(b->viewController()->describeController().find("injected=[DeviceInfo]") != std::string::npos, true);
}

TEST_F(BridgeTest, ALaunchURLReachesEveryPageThatStarts) {
    auto b = launch();
    auto& app = ui::Application::sharedApplication();
    EXPECT_FALSE(b->applicationHandleOpenURL(app, ""));
    // The options carry escaped spaces and quotes, so the script expected below shows both steps:
    // %22x%22 is decoded to "x" in quotes, and those quotes are then escaped again for the script.
    EXPECT_TRUE(b->applicationHandleOpenURL(app, "guide://Page.open/intro/maps?topic=harbour%20walk&q=%22x%22"));
    foundation::LogCapture log;
    auto web = b->webView();
    web->clearEvaluatedScripts();
    web->reload();
    // Checked without settle(), because the parameters are given at page start. They have to be
    // the first script evaluated, so that the page's own code can find them.
    ASSERT_FALSE(web->evaluatedScripts().empty());
    EXPECT_EQ(web->evaluatedScripts().front(), "var Invoke_params={\"topic\":\"harbour walk\",\"q\":\"\\\"x\\\"\"};");
    // The path pieces after the command name are logged as arguments; only the options go into
    // Invoke_params.
    EXPECT_TRUE(log.contains("Arguments: (\n    intro,\n    maps\n)")) << log.text();
    settle(*web);

    // Another scheme is not the app's.
    b->applicationHandleOpenURL(app, "other://Page.open/x?y=1");
    // The reload must also not bring back the parameters of the earlier guide address: the latest
    // address the app was opened with decides.
    web->clearEvaluatedScripts();
    web->reload();
    settle(*web);
    for (const auto& s : web->evaluatedScripts()) EXPECT_EQ(s.find("Invoke_params"), std::string::npos);
}

TEST_F(BridgeTest, ALaunchURLOfMoreOptionsThanAnyCommandTakesReachesNoPage) {
    auto b = launch();
    std::string url = "guide://Page.open/intro?k0=v";
    // The url already has k0 and the loop adds k1 up to and including the maximum, so there is one
    // option more than allowed: 65 for a limit of 64.
    for (std::size_t i = 1; i <= bridge::InvokedUrlCommand::kMaximumOptions; ++i) url += "&k" + std::to_string(i) + "=v";
    EXPECT_TRUE(b->applicationHandleOpenURL(ui::Application::sharedApplication(), url));
    // Capturing begins after the address was accepted, so the message found below was logged when
    // the page started and not when the app was opened.
    foundation::LogCapture log;
    auto web = b->webView();
    web->clearEvaluatedScripts();
    web->reload();
    settle(*web);
    for (const auto& s : web->evaluatedScripts()) EXPECT_EQ(s.find("Invoke_params"), std::string::npos);
    EXPECT_TRUE(log.contains("the address the app was opened with is not given to the page: it has more than 64 options"))
        << log.text();
}

TEST_F(BridgeTest, RotationTellsThePageTheAngle) {
    auto b = launch();
    auto web = b->webView();
    struct Case {
        int orientation;
        const char* script;
    };
    // The landscape sides have opposite signs, 90 for left and -90 for right. The number is
    // written with six decimals, which is part of the text compared.
    const Case cases[] = {
        {ui::kInterfaceOrientationLandscapeLeft, "navigator.orientation.setOrientation(90.000000);"},
        {ui::kInterfaceOrientationLandscapeRight, "navigator.orientation.setOrientation(-90.000000);"},
        {ui::kInterfaceOrientationPortraitUpsideDown, "navigator.orientation.setOrientation(180.000000);"},
        {ui::kInterfaceOrientationPortrait, "navigator.orientation.setOrientation(0.000000);"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(b->viewController()->shouldAutorotateToInterfaceOrientation(c.orientation));
        // The page is told before the turn takes place, and no run loop is needed: the script is
        // there as soon as the call returns.
        b->viewController()->willRotateToInterfaceOrientation(c.orientation, 0.3);
        EXPECT_EQ(lastScript(*web), c.script);
    }
}

TEST_F(BridgeTest, TheModulePageFillsItsTab) {
    auto b = launch();
    auto navigation = ui::NavigationController::create(b->viewController());
    // The navigation bar is hidden while the page is on screen, giving the page that space, and
    // has to come back when the page leaves, since the other screens of the same navigation
    // controller use it.
    b->viewController()->viewWillAppear(false);
    EXPECT_TRUE(navigation->isNavigationBarHidden());
    b->viewController()->viewWillDisappear(false);
    EXPECT_FALSE(navigation->isNavigationBarHidden());
}

// ---- Routing --------------------------------------------------------------------------------

TEST_F(BridgeTest, BrowserLinksOpenInTheSystemBrowser) {
    auto b = launch();
    auto& app = ui::Application::sharedApplication();
    EXPECT_FALSE(b->webView()->tapLink("browser://example.org/go?next=browser://example.org/x"));
    ASSERT_EQ(app.openedURLs().size(), 1u);
    EXPECT_EQ(app.openedURLs()[0], "http://example.org/go?next=http://example.org/x");
    // Anywhere in the text.
    EXPECT_FALSE(b->webView()->tapLink("http://example.org/?to=browser://x"));
    EXPECT_EQ(app.openedURLs().back(), "http://example.org/?to=http://x");
}

TEST_F(BridgeTest, MailtoLinksOpenTheComposerOrSaySoWhenThereIsNoMail) {
    auto b = launch();
    auto screen = b->viewController();
    ui::MailComposeViewController::setCanSendMail(true);
    EXPECT_FALSE(b->webView()->tapLink("mailto:desk@example.org?subject=Hello&body=Harbour"));
    auto composer = std::dynamic_pointer_cast<ui::MailComposeViewController>(screen->modalViewController());
    ASSERT_TRUE(composer);
    EXPECT_EQ(composer->toRecipients(), std::vector<std::string>{"desk@example.org"});
    EXPECT_EQ(composer->subject(), "Hello");
    // Finishing the composer also has to take it off the screen; the check that follows fails if
    // it is left presented.
    composer->finish(ui::MailComposeResult::Sent);
    EXPECT_FALSE(screen->modalViewController());

    ui::MailComposeViewController::setCanSendMail(false);
    // Capitals are accepted in this scheme, unlike in gap, whose spelling has to match exactly.
    EXPECT_FALSE(b->webView()->tapLink("MAILTO:desk@example.org"));
    EXPECT_FALSE(screen->modalViewController());
    auto alert = ui::AlertView::lastShownAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "Failed!");
    EXPECT_EQ(alert->message(), "Failed to open mail composer.");
    EXPECT_EQ(alert->buttonTitles(), std::vector<std::string>{"OK"});
    // Neither attempt may be passed on to the system as an ordinary URL, not even the one that
    // could not open a composer.
    EXPECT_TRUE(ui::Application::sharedApplication().openedURLs().empty());
}

TEST_F(BridgeTest, GapFromTheModulePageReadiesTheQueueThenRunsTheCommand) {
    auto b = launch();
    auto web = b->webView();
    const std::string page = web->request().url;
    // Noted so that the two command links can be counted from here, whatever the launch has
    // already requested.
    const std::size_t history = web->requestedLoads().size();
    web->clearEvaluatedScripts();
    EXPECT_FALSE(web->tapLink("gap://Recorder.run/first/se%20cond?k=v"));
    // A second command without arguments, this time sent by the page's script and not by a tap.
    // Both ways must lead to the command, and both return false because the page does not move.
    EXPECT_FALSE(web->navigateFromScript("gap://Recorder.run"));
    auto r = recorder(*b);
    ASSERT_EQ(r->calls.size(), 2u);
    EXPECT_EQ(r->calls[0].arguments, (std::vector<std::string>{"first", "se cond"}));
    EXPECT_EQ(r->calls[0].options, (Dictionary{{"k", Value("v")}}));
    // The ready statement was evaluated before the command ran.
    EXPECT_EQ(r->calls[0].scriptsBefore, 1u);
    EXPECT_EQ(web->evaluatedScripts(),
              (std::vector<std::string>{"WebBridge.queue.ready = true;", "WebBridge.queue.ready = true;"}));
    // The page stays where it was.
    EXPECT_EQ(web->request().url, page);
    EXPECT_FALSE(web->isLoading());
    // Refused navigations are listed as requested loads too, so the two commands add 2 although
    // the page shown has not changed.
    EXPECT_EQ(web->requestedLoads().size(), history + 2);
    // "gap" is exact: another spelling is not a command.
    web->tapLink("GAP://Recorder.run");
    // Still 2: the link in capitals added no call.
    EXPECT_EQ(r->calls.size(), 2u);
}

TEST_F(BridgeTest, ACommandWithMoreArgumentsOrOptionsThanAnyTakesIsRefusedWithItsReason) {
    auto b = launch();
    auto web = b->webView();
    // Joins count numbered pieces: "a", "/" and 3 give a0/a1/a2, while "k", "&" and 2 give
    // k0=v&k1=v. The separator decides whether the pieces are written as options with a value.
    auto numbered = [](const char* piece, const char* separator, std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i)
            text += (i ? separator : "") + std::string(piece) + std::to_string(i) + (*separator == '&' ? "=v" : "");
        return text;
    };
    const std::size_t most = bridge::InvokedUrlCommand::kMaximumArguments;
    // The cases below use one number for both limits, so the build has to stop if the two ever
    // differ.
    static_assert(bridge::InvokedUrlCommand::kMaximumOptions == bridge::InvokedUrlCommand::kMaximumArguments);
    struct Case {
        std::string url;
        bool runs;
        std::string reason;
    };
    // Each limit is tried at exactly 64, which runs, and at 65, which does not. The option cases
    // carry the single argument x, so the argument limit plays no part in them.
    const Case cases[] = {
        {"gap://Recorder.run/" + numbered("a", "/", most), true, ""},
        {"gap://Recorder.run/" + numbered("a", "/", most + 1), false, "it has more than 64 arguments"},
        {"gap://Recorder.run/x?" + numbered("k", "&", most), true, ""},
        {"gap://Recorder.run/x?" + numbered("k", "&", most + 1), false, "it has more than 64 options"},
        // A page's 2 MiB of them are refused alike.
        {"gap://Recorder.run/" + std::string((2 << 20) - 100, '/'), false, "it has more than 64 arguments"},
    };
    for (const Case& c : cases) {
        // Looked up anew on both sides of the navigation, with null counting as 0 calls, because
        // the object may not exist before the first command has run.
        auto r = recorder(*b);
        const std::size_t before = r ? r->calls.size() : 0;
        foundation::LogCapture log;
        web->clearEvaluatedScripts();
        EXPECT_FALSE(web->navigateFromScript(c.url));
        // The page's queue goes on either way.
        EXPECT_EQ(web->evaluatedScripts(), std::vector<std::string>{"WebBridge.queue.ready = true;"});
        r = recorder(*b);
        EXPECT_EQ(r ? r->calls.size() : 0, before + (c.runs ? 1 : 0)) << c.url.substr(0, 60);
        // Makes sure that a command at the limit arrives with all 64 pieces and was not run with a
        // shortened list.
        if (c.runs) EXPECT_TRUE(r->calls.back().arguments.size() == most || r->calls.back().options.size() == most);
        else EXPECT_TRUE(log.contains("the command Recorder.run is not run: " + c.reason)) << log.text().substr(0, 300);
    }
}

TEST_F(BridgeTest, GapFromOtherPagesIsRefused) {
    auto b = launch();
    auto web = b->webView();
    struct Case {
        std::string page;
    };
    fs::path documents = foundation::documentsDirectory();
    fs::create_directories(documents);
    // A file in the documents directory is local but not part of the module, so it shows that a
    // file address alone does not entitle a page to run commands.
    std::ofstream(documents / "saved.html") << "<title>saved</title>";
    // Two network pages, a file outside the bundle and a page of another module in the same
    // bundle: none of them lies in the folder of the module that was launched.
    const std::string pages[] = {
        "http://127.0.0.1:9/downloaded.html",
        "https://127.0.0.1:9/downloaded.html",
        foundation::URL::fileURLWithPath((documents / "saved.html").string()).absoluteString(),
        foundation::URL::fileURLWithPath((bundle / "webbridge_www/Other/index.html").string()).absoluteString(),
    };
    // The network's pages come (a page that failed to come would leave the module's page shown,
    // whose commands run).
    auto before = ui::web::Fetch::setServer([](const ui::WebRequest& request) -> std::optional<ui::web::FetchReply> {
        // Answers for the two network pages alone. An empty reply leaves other requests to be
        // handled as if this server were not set.
        if (request.url.find("/downloaded.html") == std::string::npos) return std::nullopt;
        ui::web::FetchReply reply;
        reply.body = "<title>downloaded</title>";
        reply.contentType = "text/html";
        return reply;
    });
    for (const std::string& page : pages) {
        // Loaded by the app (a network page's links lead to no file).
        web->loadRequest(ui::WebRequest(page));
        settle(*web);
        // Confirms that the foreign page really is the current one. Otherwise the refusal below
        // would be tested against the wrong page.
        EXPECT_EQ(web->request().url, page);
        web->clearEvaluatedScripts();
        foundation::LogCapture log;
        EXPECT_FALSE(web->navigateFromScript("gap://Recorder.run/x"));
        // Not even the ready statement is evaluated, so a refused page learns nothing from the
        // attempt.
        EXPECT_TRUE(web->evaluatedScripts().empty()) << page;
        EXPECT_TRUE(log.contains("Refused command gap://Recorder.run/x")) << log.text();
        // The refusal comes before dispatch: no command object was created for the page.
        EXPECT_TRUE(b->commandObjects().empty()) << page;
    }
    // The server is shared by the whole process, so the previous one is put back.
    ui::web::Fetch::setServer(before);
    // Back on a module page, commands run again.
    EXPECT_TRUE(web->tapLink(foundation::URL::fileURLWithPath((bundle / "webbridge_www/Guide/css/../index.html").string()).absoluteString()));
    settle(*web);
    web->navigateFromScript("gap://Recorder.run");
    // Exactly one call, so none of the refused attempts had reached the recorder unnoticed.
    EXPECT_EQ(recorder(*b)->calls.size(), 1u);
}

TEST_F(BridgeTest, ThePlainBridgeSendsOtherLinksToTheSystem) {
    auto b = launch<WebBridgeDelegate>();
    auto web = b->webView();
    auto& app = ui::Application::sharedApplication();
    // The shell's bridge loads an http link in place, as the test of device facts shows; the plain
    // bridge hands it to the system and keeps its page.
    EXPECT_FALSE(web->tapLink("http://example.org/page"));
    EXPECT_EQ(app.openedURLs(), std::vector<std::string>{"http://example.org/page"});
    EXPECT_TRUE(web->tapLink(foundation::URL::fileURLWithPath((bundle / "webbridge_www/Guide/css/site.css").string()).absoluteString()));
    settle(*web);
    // The page shown is now css/site.css. It lies in the module's folder, so its commands are
    // accepted just like those of the start page.
    web->navigateFromScript("gap://Recorder.run");
    EXPECT_EQ(recorder(*b)->calls.size(), 1u);
}

// ---- Dispatch -------------------------------------------------------------------------------

TEST_F(BridgeTest, DispatchReachesOneObjectPerClassWithItsSettings) {
    auto b = launch();
    auto web = b->webView();
    foundation::LogCapture log;
    struct Case {
        const char* url;
        bool executed;
        const char* logged;
    };
    // An unknown class or method still counts as executed and is told apart only by its log line;
    // false is kept for a name that is not of the form class.method, such as A.b.c.
    // writeJavascript is a public method of the base class, yet a page cannot call it, because
    // only methods entered in the table can be reached.
    const Case cases[] = {
        {"gap://Nothing.here", true, "Class method 'here:withDict:' not defined in class 'Nothing'"},
        {"gap://Recorder.missing", true, "Class method 'missing:withDict:' not defined in class 'Recorder'"},
        {"gap://WebBridgeCommand.writeJavascript/x", true,
         "Class method 'writeJavascript:withDict:' not defined in class 'WebBridgeCommand'"},
        {"gap://A.b.c/x", false, nullptr},
        {"gap://Bonjour.start", true, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(b->execute(bridge::InvokedUrlCommand::newFromUrl(c.url)), c.executed) << c.url;
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << log.text();
        }
    }
    // Looking for a class that is not in the table must not leave an entry behind.
    EXPECT_FALSE(b->commandObjects().count("Nothing"));
    EXPECT_FALSE(b->commandObjects().count("WebBridgeCommand"));
    EXPECT_TRUE(b->commandObjects().count("Bonjour"));
    // WebBridge.plist has no Bonjour entry, so the command has no settings at all, which is
    // different from having an empty dictionary.
    EXPECT_FALSE(b->getCommandInstance("Bonjour")->settings());

    web->navigateFromScript("gap://Recorder.run/1");
    web->navigateFromScript("gap://Recorder.run/2");
    auto r = recorder(*b);
    EXPECT_EQ(r->calls.size(), 2u);
    // Asking again gives the same object that received both calls, so a command can keep state
    // between them.
    EXPECT_EQ(b->getCommandInstance("Recorder"), r);
    ASSERT_TRUE(r->settings());
    EXPECT_EQ(*r->settings(), (Dictionary{{"speed", 3}}));
    EXPECT_EQ(r->webView(), web);
    EXPECT_EQ(r->delegate(), b);
    // The command answers in its web view; with no shell there is no tab bar to present from.
    r->writeJavascript("answer();");
    EXPECT_EQ(lastScript(*web), "answer();");
    EXPECT_EQ(r->appViewController(), nullptr);
    // A command does not keep its bridge alive.
    std::weak_ptr<WebBridgeDelegate> weak = b;
    bridges.clear();
    // With the fixture's list and this pointer gone, no strong reference should remain. The test
    // still holds the command, so the bridge would survive here if the command owned it; instead
    // the command's delegate() turns null.
    b.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(r->delegate(), nullptr);
}

TEST_F(BridgeTest, TheStandardTableHoldsTheCommandClasses) {
    const auto& table = bridge::WebBridgeCommandTable::standard();
    EXPECT_TRUE(table.method("Bonjour", "start"));
    EXPECT_TRUE(table.method("Bonjour", "stop"));
    EXPECT_TRUE(table.method("Map", "open"));
    // A class being in the table does not open methods that were not entered for it.
    EXPECT_FALSE(table.method("Map", "close"));
    // Recorder belongs to the test table; finding it here would mean that the two tables share
    // their entries.
    EXPECT_FALSE(table.find("Recorder"));
    const std::pair<const char*, std::vector<const char*>> classes[] = {
        {"Accelerometer", {"start", "stop"}},
        {"Location", {"startLocation", "stopLocation", "startHeading", "stopHeading"}},
        {"Network", {"isReachable"}},
        {"File", {"getFileBasePaths", "readFile", "write", "testFileExists", "testDirectoryExists", "createDirectory",
                  "deleteDirectory", "deleteFile", "getFreeDiskSpace"}},
        {"Notification", {"alert", "prompt", "activityStart", "activityStop", "vibrate", "loadingStart", "loadingStop"}},
        {"DebugConsole", {"log"}},
    };
    for (const auto& [name, methods] : classes) {
        ASSERT_TRUE(table.find(name)) << name;
        // The equal count, together with the search for every name, makes this an exact
        // comparison: a method added to one of these classes fails the test until it is listed
        // above.
        EXPECT_EQ(table.find(name)->methods.size(), methods.size()) << name;
        for (const char* method : methods) EXPECT_TRUE(table.method(name, method)) << name << "." << method;
    }
}

// ---- What a script engine makes of the injection --------------------------------------------

TEST_F(BridgeTest, NodeReadsTheInjectedFactsAndSettingsAsWritten) {
    const std::string node = test::nodePath();
    const std::string python = test::python3Path();
    if (node.empty() || python.empty()) GTEST_SKIP() << "node or python3 missing";
    // Holds what is most likely to break a string written into a script: both kinds of quotes, a
    // backslash, control characters, line breaks, the two Unicode line separators, a closing
    // script tag and a character beyond 16 bits.
    const std::string hostile = "it's \"quoted\" back\\slash \x01\x1f\n\r\t sep\u2028par\u2029 </script> caf\u00e9 \U0001F600";
    // The same text is used as a value and as a key, since both have to be escaped. The list is
    // written in binary form because XML 1.0 cannot represent a character such as U+0001.
    writePlist("Settings.plist",
               Value(Dictionary{{"hostile", Value(hostile)},
                                {"nested", Value(Dictionary{{"list", Value(Array{1, 2.5, true, "\u00e9", Value(Array())})}})},
                                {"count", -7},
                                {hostile, "as a key"}}),
               foundation::PropertyListFormat::Binary);
    // The device name follows another path into the script than the settings do, so it gets the
    // same text.
    ui::Device::currentDevice().setName(hostile);
    auto b = launch();
    const std::string script = lastScript(*b->webView());

    auto evaluated = test::runProcess(
        {node, "-e",
         "let text = ''; process.stdin.on('data', d => text += d).on('end', () => {"
         " var window = {}; eval(text);"
         " process.stdout.write(JSON.stringify({DeviceInfo: DeviceInfo, Settings: window.Settings})); });"},
        script);
    // A script that node could not parse ends here with its error text, before any values are
    // compared.
    ASSERT_EQ(evaluated.status, 0) << evaluated.err;

    // Python reads Settings.plist with its own plistlib and compares that with what node saw. The
    // expected values thus do not pass through the property list reader or the JSON writer under
    // test. On a difference it prints what was seen, which then appears in the failure message.
    const std::string compare =
        "import json, plistlib, sys\n"
        "seen = json.loads(sys.stdin.read())\n"
        "with open(sys.argv[1], 'rb') as f: settings = plistlib.load(f)\n"
        "device = {'platform': sys.argv[2], 'version': sys.argv[3], 'uuid': sys.argv[4], 'name': sys.argv[5], 'gap': sys.argv[6]}\n"
        "print('equal' if seen['Settings'] == settings and seen['DeviceInfo'] == device else 'differ: %r' % (seen,))\n";
    auto& device = ui::Device::currentDevice();
    auto checked = test::runProcess({python, "-c", compare, (bundle / "Settings.plist").string(), device.model(),
                                     device.systemVersion(), device.uniqueIdentifier(), device.name(), "0.9.4"},
                                    evaluated.out);
    ASSERT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(checked.out, "equal\n");
    // No raw line separator reaches the script.
    EXPECT_EQ(script.find("\u2028"), std::string::npos);
    EXPECT_EQ(script.find("\u2029"), std::string::npos);
}
