// The page bridge: its request grammar, the routing of an ad page's loads, the commands and the
// statements they send back, the acceleration filter, orientation, and the core script running
// in a real ad page (its Device calls reach the bridge and the answers reach the page).
#include "platform/foundation/Log.h"
#include "platform/foundation/LogFile.h"
#include "platform/foundation/Text.h"
#include "platform/ui/Accelerometer.h"
#include "platform/ui/Application.h"
#include "platform/ui/Media.h"
#include "platform/ui/WebView.h"
#include "platform/ui/web/PageGate.h"
#include "platform/ui/Window.h"
#include "src/mirabel/ads/MMAudioPlayer.h"
#include "src/mirabel/ads/MMHTMLAdViewController.h"
#include "src/mirabel/ads/MMJSBridge.h"
#include "src/mirabel/ads/MirabelAdView.h"
#include "src/mirabel/ads/MirabelAdViewController.h"
#include "tests/mirabel/ad_page_fixture.h"
#include "tests/support/RefusalTiming.h"
#include "tests/support/Sandbox.h"
#include "tests/support/ThreadClock.h"

#include <filesystem>
#include <fstream>
#include <optional>

namespace mirabel_test {
namespace {

using foundation::Dictionary;
using foundation::Value;
using mirabel::MirabelAdView;
using mirabel::MMBridgeArgs;
using mirabel::MMJSBridge;

class RecordingBridgeDelegate : public mirabel::MMJSBridgeDelegate {
public:
    std::vector<std::string> calls;
    std::vector<Dictionary> data;
    void expandAd() override { calls.push_back("expand"); }
    void dismissAd() override { calls.push_back("dismiss"); }
    void saveContentEventWithDictionary(const Dictionary& d) override { data.push_back(d); }
};

class BridgeTest : public AdPageTest {
protected:
    void SetUp() override {
        AdPageTest::SetUp();
        ::setenv("MirabelLogLevel", "VERBOSE", 1);
        MMJSBridge::resetForTesting();
        ui::Accelerometer::sharedAccelerometer().reset();
    }
    void TearDown() override {
        MMJSBridge::resetForTesting();
        ui::Accelerometer::sharedAccelerometer().reset();
        ::unsetenv("MirabelLogLevel");
        AdPageTest::TearDown();
    }

    // An HTML ad whose page carries the core script and then `script`.
    std::shared_ptr<mirabel::MMCachedAd> scriptedAd(const std::string& id, const std::string& script,
                                                    const std::string& body = "<p>ad</p>", Dictionary keys = {}) {
        return htmlAd(id, std::move(keys), page(script, body));
    }
    static std::string page(const std::string& script, const std::string& body) {
        return "<html><head><script>" + MMJSBridge::builtInCoreJS() + "</script><script>" + script +
               "</script></head><body>" + body + "</body></html>";
    }

    // The ad `id` (made beforehand) shown, with its page, its folder and the bridge, whose delegate
    // records what the page has it run.
    struct ShownPage {
        std::shared_ptr<mirabel::MirabelAdView> view;
        std::shared_ptr<ui::WebView> page;
        std::shared_ptr<MMJSBridge> bridge;
        std::string folder;
        std::shared_ptr<RecordingBridgeDelegate> delegate;
    };
    ShownPage shownPage(const std::string& id) {
        ShownPage shown{shownAd(), nullptr, MMJSBridge::sharedInstance(), adCache() + "/" + id,
                        std::make_shared<RecordingBridgeDelegate>()};
        shown.page = shown.view->adVC()->getWebView();
        shown.bridge->setDelegate(shown.delegate);
        return shown;
    }

    static std::string js(ui::WebView& page, const std::string& expression) {
        return page.stringByEvaluatingJavaScriptFromString(expression);
    }
    static int bridgeRequests(ui::WebView& page, const std::string& prefix) {
        int n = 0;
        for (const auto& r : page.requestedLoads()) n += r.url.rfind(prefix, 0) == 0;
        return n;
    }
    static std::vector<std::string> statementsContaining(ui::WebView& page, const std::string& part) {
        std::vector<std::string> out;
        for (const auto& s : page.evaluatedScripts())
            if (s.find(part) != std::string::npos) out.push_back(s);
        return out;
    }
};

// ---- Grammar -------------------------------------------------------------------------------------------

TEST(BridgeGrammar, MethodsAndArguments) {
    struct Case {
        std::string url;
        std::string method;
        std::optional<MMBridgeArgs> args;
    };
    const std::vector<Case> cases{
        {"mmbridge:getloc", "getloc", std::nullopt},
        {"mmbridge:GETLOC", "GETLOC", std::nullopt},
        {"mmbridge://getloc", "//getloc", std::nullopt},
        {"mmbridge:log?message=two%20words", "log", MMBridgeArgs{{"message", "two words"}}},
        {"mmbridge:x?a=1&b", "x", MMBridgeArgs{{"a", "1"}, {"b", ""}}},
        {"mmbridge:x?a=1?b=2", "x", MMBridgeArgs{{"a", "1"}}},
        {"mmbridge:x?a=1&a=2", "x", MMBridgeArgs{{"a", "2"}}},
        {"mmbridge:x?a=1=2", "x", MMBridgeArgs{{"a", "1"}}},
        {"mmbridge:x?%20k%C3%A9%20= v%26w ", "x", MMBridgeArgs{{" k\xC3\xA9 ", "v&w"}}},
        {"mmbridge:x?", "x", MMBridgeArgs{{"", ""}}},
        {"mmbridge:x?bad=%ZZ", "x", MMBridgeArgs{{"bad", "%ZZ"}}},
        {"mmbridge:", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MMJSBridge::methodFromBridgeURL(c.url), c.method) << c.url;
        EXPECT_EQ(MMJSBridge::argumentsFromBridgeString(c.url.substr(std::string("mmbridge:").size())), c.args) << c.url;
    }
}

// A page's message may be as long as its address, 2 MiB. An ad's request sets a few values, so one
// of more arguments than any batch names is refused, in less time than cutting it into them takes
// (reading all 170,000 took 73-141 ms in a release build); one of as many as a batch may name is
// read whole.
TEST(BridgeGrammar, AMessageOfMoreArgumentsThanAnyBatchIsRefusedInLessTimeThanCuttingIt) {
    auto message = [](std::size_t count) {
        std::string text = "method?";
        for (std::size_t i = 0; i < count; ++i) text += (i ? "&k" : "k") + std::to_string(i) + "=v+x";
        return text;
    };
    const std::string text = message(170000);
    ASSERT_LT(text.size(), std::size_t{2} << 20);
    double cutting = 1e9, reading = 1e9;
    std::optional<MMBridgeArgs> args;
    for (int round = 0; round < 3; ++round) {
        double start = test::threadSeconds();
        std::size_t pieces = 0;
        for (const auto& pair : foundation::componentsSeparatedByString(text.substr(7), "&"))
            pieces += foundation::componentsSeparatedByString(pair, "=").size();
        cutting = std::min(cutting, test::threadSeconds() - start);
        EXPECT_EQ(pieces, 340000u);
        start = test::threadSeconds();
        args = MMJSBridge::argumentsFromBridgeString(text);
        reading = std::min(reading, test::threadSeconds() - start);
    }
    EXPECT_FALSE(args);
    EXPECT_EQ(MMJSBridge::argumentsRefusal(text), "it has more than 512 arguments");
    EXPECT_LT(reading, cutting) << reading << " s to refuse the arguments, " << cutting << " s to cut them";

    const std::string most = message(MMJSBridge::kMaximumArguments);
    EXPECT_EQ(MMJSBridge::argumentsRefusal(most), "");
    args = MMJSBridge::argumentsFromBridgeString(most);
    ASSERT_TRUE(args);
    EXPECT_EQ(args->size(), MMJSBridge::kMaximumArguments);
    EXPECT_EQ(args->at("k511"), "v+x");
    EXPECT_FALSE(MMJSBridge::argumentsFromBridgeString(message(MMJSBridge::kMaximumArguments + 1)));
}

TEST(BridgeGrammar, StatementTextIsOneLiteral) {
    EXPECT_EQ(mirabel::mmJavaScriptString("a'b\"c\\d\ne\rf</script>\xE2\x80\xA8g"),
              "a\\'b\\\"c\\\\d\\ne\\rf<\\/script>\\u2028g");
    EXPECT_EQ(mirabel::mmJavaScriptString("plain text"), "plain text");
}

// A file an ad's page names (a link, a sound, a movie, a page of its browser) is looked for in the
// ad's folder alone, and one outside is refused by its name: through a folder outside that exists
// and one that does not, hundreds of times over, the refusal takes the same time, so it tells the
// page nothing of what lies there. The ad's own files are found however they are spelt.
TEST(AdFolderNames, AFileOutsideTheAdsFolderIsRefusedByItsName) {
    namespace fs = std::filesystem;
    quillan::test::TemporaryFolder root{"quillan-ad-names"};
    const std::string ad = root.path() + "/ad", outside = root.path() + "/outside";
    fs::create_directories(ad + "/sub");
    fs::create_directories(outside + "/there");
    std::ofstream(ad + "/clip.m4v") << "clip";
    std::ofstream(outside + "/secret.js") << "secret";
    const std::string there = "file://" + quillan::test::nameThroughAgainAndAgain(outside, "there", "secret.js");
    const std::string missing = "file://" + quillan::test::nameThroughAgainAndAgain(outside, "missing", "secret.js");
    const struct {
        std::string name;
        std::optional<std::string> found;
    } cases[] = {
        {"clip.m4v", ad + "/clip.m4v"},
        {"sub/../clip.m4v", ad + "/clip.m4v"},
        {"file://" + ad + "/sub/./../clip.m4v", ad + "/clip.m4v"},
        {"../outside/secret.js", std::nullopt},
        {quillan::test::nameThroughAgainAndAgain("..", "outside/there", "secret.js"), std::nullopt},
        {there, std::nullopt},
        {missing, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(MMJSBridge::fileInsideFolder(c.name, ad), c.found) << c.name.substr(0, 200);
    quillan::test::expectRefusalsTakeTheSameTime([&] { (void)MMJSBridge::fileInsideFolder(there, ad); },
                                        [&] { (void)MMJSBridge::fileInsideFolder(missing, ad); });
}

// ---- Routing -------------------------------------------------------------------------------------------

TEST_F(BridgeTest, LinksAreRoutedInOrder) {
    scriptedAd("routes", "");
    auto view = shownAd();
    auto controller = view->adVC();
    auto page = controller->getWebView();
    ASSERT_TRUE(page);
    auto bridge = MMJSBridge::sharedInstance();
    const std::string folder = adCache() + "/routes";
    writeFile(folder + "/more.html", "<html><body>$$_ADID_$$ more</body></html>");
    auto& app = ui::Application::sharedApplication();
    app.setCanOpenURLHandler([](const std::string& url) { return url.rfind("custom:", 0) != 0; });
    struct Case {
        std::string url;
        ui::WebViewNavigationType type;
        bool allowed;
        std::string counted; // "" when nothing is counted
        bool openedOutside;
    };
    using T = ui::WebViewNavigationType;
    const std::vector<Case> cases{
        {"https://music.store.example/album", T::LinkClicked, false, "MMAdClickThru_MusicStore", true},
        {"https://apps.store.example/app", T::Other, false, "MMAdClickThru_AppStore", true},
        {"http://www.VIDEO.example/watch", T::LinkClicked, false, "MMAdClickThru_YouTube", true},
        {"http://maps.example/?q=pier", T::LinkClicked, false, "MMAdClickThru_VeltroMaps", true},
        {"mailto:a@b.example", T::LinkClicked, false, "MMAdClickThru_Email", true},
        {"sms:5551234", T::LinkClicked, false, "MMAdClickThru_SMS", true},
        {"tel:5551234", T::LinkClicked, false, "MMAdClickThru_Phone", true},
        {"http://web.example/page", T::LinkClicked, false, "MMAdClickThru_Browser", false},
        {"http://web.example/frame", T::Other, false, "MMAdClickThru_Browser", false},
        {"itms-services:thing", T::LinkClicked, false, "MMAdClickThru_ExternalApp", true},
        {"custom:nothing-opens", T::LinkClicked, true, "", false},
        {"file://" + folder + "/more.html", T::LinkClicked, false, "", false},
        {"file://" + folder + "/../routes/../../../../../etc/hosts.html", T::LinkClicked, false, "", false},
        {"file:///etc/hostname", T::Other, false, "", false},
        {"file://" + folder + "/more.html", T::Other, true, "", false},
    };
    for (const auto& c : cases) {
        auto before = app.openedURLs().size();
        controller->event()->numbers();
        auto event = controller->event();
        const Value* previous = c.counted.empty() ? nullptr : event->numbers().find(c.counted);
        double was = previous ? previous->doubleValue() : 0;
        EXPECT_EQ(bridge->webViewShouldStartLoad(*page, ui::WebRequest(c.url), c.type, view, folder), c.allowed) << c.url;
        if (!c.counted.empty()) {
            const Value* now = event->numbers().find(c.counted);
            EXPECT_TRUE(now && now->doubleValue() == was + 1) << c.url;
        }
        EXPECT_EQ(app.openedURLs().size() > before, c.openedOutside) << c.url;
    }
    // The local page was read, its placeholders filled, and shown based at the ad's folder.
    pump();
    EXPECT_NE(page->html().find("routes more"), std::string::npos);
    EXPECT_EQ(page->html().find("localhost"), std::string::npos);
}

// Routes follow the scheme itself, compared whole and in any case: a scheme that merely holds
// "tel", "sms", "mailto", "video" or begins with "htt" or "fil" is another application's, for
// the host and the system to decide on.
TEST_F(BridgeTest, RoutesCompareWholeSchemes) {
    scriptedAd("schemes", "");
    auto view = shownAd();
    auto controller = view->adVC();
    auto page = controller->getWebView();
    auto bridge = MMJSBridge::sharedInstance();
    const std::string folder = adCache() + "/schemes";
    auto& app = ui::Application::sharedApplication();
    app.setCanOpenURLHandler([](const std::string&) { return true; });
    struct Case {
        std::string url;
        std::string counted;
    };
    const std::vector<Case> cases{
        {"TEL:5551234", "MMAdClickThru_Phone"},   {"Sms:5551234", "MMAdClickThru_SMS"},
        {"MailTo:a@b.example", "MMAdClickThru_Email"}, {"hotel:lobby", "MMAdClickThru_ExternalApp"},
        {"telx:5551234", "MMAdClickThru_ExternalApp"}, {"xsms:5551234", "MMAdClickThru_ExternalApp"},
        {"mailtox:a@b.example", "MMAdClickThru_ExternalApp"}, {"videos:clip", "MMAdClickThru_ExternalApp"},
        {"httpx://web.example/", "MMAdClickThru_ExternalApp"}, {"HTTPS://web.example/", "MMAdClickThru_Browser"},
    };
    for (const auto& c : cases) {
        auto event = controller->event();
        const Value* previous = event->numbers().find(c.counted);
        const double was = previous ? previous->doubleValue() : 0;
        const auto opened = app.openedURLs().size();
        EXPECT_FALSE(bridge->webViewShouldStartLoad(*page, ui::WebRequest(c.url), ui::WebViewNavigationType::LinkClicked,
                                                    view, folder))
            << c.url;
        const Value* now = event->numbers().find(c.counted);
        EXPECT_TRUE(now && now->doubleValue() == was + 1) << c.url;
        EXPECT_EQ(app.openedURLs().size(), opened + (c.counted == "MMAdClickThru_Browser" ? 0 : 1)) << c.url;
    }
    // The embedded browser routes through the same test.
    EXPECT_EQ(MMJSBridge::externalLinkKey("", "telephone"), nullptr);
    EXPECT_STREQ(MMJSBridge::externalLinkKey("", "TEL"), "MMAdClickThru_Phone");
}

// The host decides about custom links: NO keeps them off the page and counts them; YES lets an
// app that can open them have them.
class Interrogator : public mirabel::MirabelAdViewDelegate {
public:
    bool answer = true;
    std::optional<bool> adViewCustomInteractionInterrogator(MirabelAdView&, const std::string&, const std::string&,
                                                            const std::string&, unsigned, const std::string&) override {
        return answer;
    }
};

TEST_F(BridgeTest, TheHostDecidesAboutCustomLinks) {
    scriptedAd("custom", "");
    auto view = shownAd();
    auto interrogator = std::make_shared<Interrogator>();
    view->setDelegate(interrogator);
    auto page = view->adVC()->getWebView();
    auto event = view->adVC()->event();
    auto bridge = MMJSBridge::sharedInstance();
    const std::string folder = adCache() + "/custom";
    auto& app = ui::Application::sharedApplication();
    app.setCanOpenURLHandler([](const std::string& url) { return url.rfind("ferry:", 0) == 0; });
    interrogator->answer = false;
    EXPECT_FALSE(bridge->webViewShouldStartLoad(*page, ui::WebRequest("ferry:timetable"),
                                                ui::WebViewNavigationType::LinkClicked, view, folder));
    EXPECT_EQ(event->numbers()["MMAdClickThru_CustomApp"].doubleValue(), 1);
    EXPECT_TRUE(app.openedURLs().empty());
    interrogator->answer = true;
    EXPECT_FALSE(bridge->webViewShouldStartLoad(*page, ui::WebRequest("ferry:timetable"),
                                                ui::WebViewNavigationType::LinkClicked, view, folder));
    EXPECT_EQ(event->numbers()["MMAdClickThru_ExternalApp"].doubleValue(), 1);
    EXPECT_EQ(app.openedURLs(), std::vector<std::string>{"ferry:timetable"});
}

TEST_F(BridgeTest, APageLoadedBeforeAnyAddressStaysInTheAd) {
    auto bridge = MMJSBridge::sharedInstance();
    auto page = std::make_shared<ui::WebView>(ui::Rect(0, 0, 10, 10));
    // Nothing shown yet: the page's own first load of a web address goes ahead.
    EXPECT_TRUE(bridge->webViewShouldStartLoad(*page, ui::WebRequest("http://web.example/"),
                                               ui::WebViewNavigationType::Other, nullptr, "/nowhere"));
}

TEST_F(BridgeTest, CommandsRunOnlyFromTheAdsOwnPage) {
    scriptedAd("own", "");
    auto [view, page, bridge, folder, delegate] = shownPage("own");
    EXPECT_FALSE(bridge->webViewShouldStartLoad(*page, ui::WebRequest("mmbridge:expandAd"),
                                                ui::WebViewNavigationType::Other, view, folder));
    EXPECT_EQ(delegate->calls, std::vector<std::string>{"expand"});

    // A foreign page (a site the ad linked to) gets nothing done.
    auto foreign = std::make_shared<ui::WebView>(ui::Rect(0, 0, 10, 10));
    foreign->setFinishesLoadsAutomatically(false);
    foreign->loadHTMLString("<html></html>", "http://web.example/");
    EXPECT_FALSE(bridge->webViewShouldStartLoad(*foreign, ui::WebRequest("mmbridge:expandAd"),
                                                ui::WebViewNavigationType::Other, view, folder));
    EXPECT_FALSE(bridge->webViewShouldStartLoad(*foreign, ui::WebRequest("mirabel:launchAd?adID=x&alternate=hi"),
                                                ui::WebViewNavigationType::Other, view, folder));
    // A page of another ad's folder is foreign too.
    writeFile(adCache() + "/other/index.html", "<html></html>");
    foreign->loadHTMLString("<html></html>", "file://" + adCache() + "/other/");
    EXPECT_FALSE(bridge->webViewShouldStartLoad(*foreign, ui::WebRequest("mmbridge:dismissAd"),
                                                ui::WebViewNavigationType::Other, view, folder));
    EXPECT_EQ(delegate->calls, std::vector<std::string>{"expand"});
}

TEST_F(BridgeTest, ARequestOfMoreArgumentsThanAnyBatchIsRefusedWithItsReason) {
    scriptedAd("own", "");
    auto [view, page, bridge, folder, delegate] = shownPage("own");
    auto arguments = [](std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) text += (i ? "&k" : "k") + std::to_string(i) + "=1";
        return text;
    };
    const std::size_t most = MMJSBridge::kMaximumArguments;
    foundation::LogCapture log;
    EXPECT_FALSE(bridge->webViewShouldStartLoad(*page, ui::WebRequest("mmbridge:expandAd?" + arguments(most + 1)),
                                                ui::WebViewNavigationType::Other, view, folder));
    EXPECT_TRUE(delegate->calls.empty());
    EXPECT_TRUE(log.contains("MMJSBridge expandAd is not run: it has more than 512 arguments")) << log.text();
    EXPECT_FALSE(bridge->webViewShouldStartLoad(*page, ui::WebRequest("mirabel:launchAd?" + arguments(most + 1)),
                                                ui::WebViewNavigationType::Other, view, folder));
    EXPECT_TRUE(log.contains("MMJSBridge launchAd is not run: it has more than 512 arguments")) << log.text();
    EXPECT_FALSE(bridge->webViewShouldStartLoad(*page, ui::WebRequest("mmbridge:expandAd?" + arguments(most)),
                                                ui::WebViewNavigationType::Other, view, folder));
    EXPECT_EQ(delegate->calls, std::vector<std::string>{"expand"});
}

TEST_F(BridgeTest, AFloodOfLargeCallsTakesNoMoreOfTheLogThanThePagesOwnLines) {
    // The log as the app keeps it (8 MiB, then moved aside), the SDK's lines at their most
    // verbose, and a page that sends 300 calls of 60 KB, one a turn as its core script would. The
    // flood keeps the main thread busy for seconds, more than half of it on a busy machine: its
    // share is not what this measures, so the page may take all of it.
    const ui::web::PageLimits before = ui::WebView::pageLimits();
    ui::web::PageLimits roomy = before;
    roomy.busyShare = 1;
    ui::WebView::setPageLimits(roomy);
    struct Restore {
        ui::web::PageLimits limits;
        ~Restore() { ui::WebView::setPageLimits(limits); }
    } restore{before};
    const std::string path = home_ + "/Library/Logs/quillan.log";
    auto file = std::make_unique<foundation::LogFile>();
    ASSERT_TRUE(file->open(path));
    scriptedAd("flood", "var big = new Array(60 * 1024 + 1).join('x'), sent = 0;"
                        "function next() {"
                        "  window.location = 'mmbridge:log?message=' + big;"
                        "  if (++sent < 300) setTimeout(next, 0);"
                        "}");
    auto view = shownAd();
    auto page = view->adVC()->getWebView();
    js(*page, "next()");
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return page->isPageStopped() || js(*page, "String(sent)") == "300"; }, 120) &&
                !page->isPageStopped())
        << "sent " << js(*page, "String(sent)") << (page->isPageStopped() ? ", and the page was stopped" : "");
    pump(0.2);
    QLOG(nullptr, "the app goes on after the flood");
    file.reset();

    EXPECT_FALSE(std::filesystem::exists(foundation::LogFile::previousPath(path))) << "the log was never moved aside";
    EXPECT_LT(std::filesystem::file_size(path), 2u * 1024 * 1024);
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("---- run started"), std::string::npos) << lines.front();
    std::size_t longest = 0;
    int calls = 0, dropped = 0;
    for (const auto& line : lines) {
        longest = std::max(longest, line.size());
        calls += line.find("got MMJSBridge call: mmbridge:log?message=xxx") != std::string::npos;
        dropped += line.find("lines about its calls past its log allowance are dropped") != std::string::npos;
    }
    EXPECT_LE(longest, 2048u) << "cut as the page's own lines are";
    EXPECT_GT(calls, 0) << "the calls are in the log, cut";
    EXPECT_EQ(dropped, 1) << "said once";
    EXPECT_FALSE(page->isPageStopped()) << "what the app says about the calls is not held against the page";
    EXPECT_NE(lines.end()[-2].find("the app goes on after the flood"), std::string::npos) << lines.end()[-2];
}

TEST_F(BridgeTest, LaunchOfAnotherAdFallsBackToTheAlternateHTML) {
    scriptedAd("launcher", "");
    auto view = shownAd();
    auto page = view->adVC()->getWebView();
    auto bridge = MMJSBridge::sharedInstance();
    EXPECT_FALSE(bridge->webViewShouldStartLoad(*page,
                                                ui::WebRequest("mirabel:launchAd?adID=missing&alternate=%3Cb%3Eelse%3C%2Fb%3E"),
                                                ui::WebViewNavigationType::LinkClicked, view, adCache() + "/launcher"));
    pump();
    EXPECT_EQ(page->html(), "<b>else</b>");
}

// ---- Commands -----------------------------------------------------------------------------------------

TEST_F(BridgeTest, CommandsAndTheirStatements) {
    scriptedAd("cmds", "");
    auto view = shownAd();
    auto controller = view->adVC();
    auto page = controller->getWebView();
    auto bridge = MMJSBridge::sharedInstance();
    auto delegate = std::make_shared<RecordingBridgeDelegate>();
    bridge->setDelegate(delegate);
    const std::string folder = adCache() + "/cmds";
    auto run = [&](const std::string& url) {
        page->clearEvaluatedScripts();
        return bridge->webViewShouldStartLoad(*page, ui::WebRequest(url), ui::WebViewNavigationType::Other, view, folder);
    };
    foundation::LogCapture log;

    run("mmbridge:GETLOC");
    EXPECT_EQ(page->evaluatedScripts(),
              std::vector<std::string>{"if(Device.Location.set) Device.Location.set('0.000000','0.000000','0');"});
    run("mmbridge://getloc");
    EXPECT_TRUE(page->evaluatedScripts().empty());

    run("mmbridge:getAdID");
    EXPECT_EQ(page->evaluatedScripts(), std::vector<std::string>{"if (Device.AdData.adID.set) Device.AdData.adID.set('cmds');"});
    run("mmbridge:getSDKVersion");
    EXPECT_EQ(page->evaluatedScripts(),
              std::vector<std::string>{"if (Device.SDKVersion.set) Device.SDKVersion.set('2.3.2');"});

    run("mmbridge:log?message=two%2520words");
    EXPECT_TRUE(log.contains("two words"));
    run("mmbridge:log?message=%25s%25n%25x");
    EXPECT_TRUE(log.contains("%s%n%x")) << "the message is never a format";
    {
        // Its "%20" are read in one pass: replaced one at a time from the start, 200,000 of them took
        // 1.5 s, sixteen times what 50,000 took, where four times as many should take four times as
        // long.
        const auto seconds = [&](int count) {
            std::string message = "mmbridge:log?message=";
            for (int i = 0; i < count; ++i) message += "a%2520";
            double least = 1e9;
            for (int round = 0; round < 2; ++round) {
                const double start = test::threadSeconds();
                run(message);
                least = std::min(least, test::threadSeconds() - start);
            }
            return least;
        };
        const double small = seconds(50000), large = seconds(200000);
        EXPECT_LT(large, 8 * small) << small << " s for 50,000 escapes, " << large << " s for 200,000";
        EXPECT_TRUE(log.contains("a a a a"));
    }
    EXPECT_TRUE(log.contains("MMJSBridge sent : if (Device.SDKVersion.set)"));

    run("mmbridge:vibrate");
    EXPECT_EQ(ui::playedSystemSounds().back(), 4095u);

    run("mmbridge:sendData?a=1&b=two");
    ASSERT_EQ(delegate->data.size(), 1u);
    EXPECT_EQ(delegate->data[0], (Dictionary{{"a", Value("1")}, {"b", Value("two")}}));
    run("mmbridge:expandAd");
    run("mmbridge:dismissAd");
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"expand", "dismiss"}));

    auto event = controller->event();
    run("mmbridge:setTrackingEventString?key=colour&val=teal");
    run("mmbridge:setTrackingEventNumber?key=size&val=2.5");
    run("mmbridge:incrementKey?key=taps");
    EXPECT_EQ(event->strings()["colour"], Value("teal"));
    EXPECT_EQ(event->numbers()["size"].doubleValue(), 2.5);
    EXPECT_EQ(event->numbers()["taps"].doubleValue(), 1);
    // A batch holding one entry twice runs it once; a batch inside a batch is not followed.
    run("mmbridge:batchedEvents?incrementKey%3Fkey%3Dtaps&incrementKey%3Fkey%3Dtaps&setTrackingEventString%3Fkey%3Dk%26val%3Da%2520b"
        "&batchedEvents%3FincrementKey%253Fkey%253Dtaps");
    EXPECT_EQ(event->numbers()["taps"].doubleValue(), 2);
    EXPECT_EQ(event->strings()["k"], Value("a b"));
    // Nothing else runs from a batch: neither a tracked event (a write to the queue's file) nor a
    // link to open.
    run("mmbridge:batchedEvents?trackevent%3FeventKey%3Dtap&launchYoutube%3Furl%3Dhttp%253A%252F%252Fvideo.example%252Fb"
        "&incrementKey%3Fkey%3Dtaps");
    EXPECT_EQ(event->numbers()["taps"].doubleValue(), 3);
    EXPECT_TRUE(log.contains("MMJSBridge batchedEvents: 2 requests not run: a batch sets values of the ad's event only, 256 at most"))
        << log.text();

    run("mmbridge:launchYoutube?url=undefined");
    run("mmbridge:launchYoutube?url=http%3A%2F%2Fvideo.example%2Fv");
    EXPECT_EQ(ui::Application::sharedApplication().openedURLs(), std::vector<std::string>{"http://video.example/v"});
    run("mmbridge:unknownThing?x=1");
    EXPECT_TRUE(page->evaluatedScripts().empty());
}

// From the ad's own page: Device.launchApp hands an app's address to the system, or, when the
// system cannot open it, the alternate address to the embedded browser, as it does an http
// address; Device.playVideo counts the video under its key and plays the ad's own file.
TEST_F(BridgeTest, LaunchAppAndPlayVideoFromTheAdsPage) {
    scriptedAd("launch", "function launch(app, alternate) { Device.launchApp(app, alternate); }"
                         "function play(file, key) { Device.playVideo(file, key); }");
    writeFile(adCache() + "/launch/clip.m4v", "not really a movie");
    std::vector<std::string> browsed;
    mirabel::mirabelAdHooks().showEmbeddedBrowser = [&browsed](const std::string& url, const auto&, const auto&,
                                                               const auto&) { browsed.push_back(url); };
    auto& application = ui::Application::sharedApplication();
    application.setCanOpenURLHandler([](const std::string& url) { return url.rfind("harbour:", 0) == 0; });
    auto view = shownAd();
    auto controller = view->adVC();
    auto page = controller->getWebView();
    struct Case {
        std::string call;
        std::vector<std::string> opened, browsed;
    };
    const Case cases[] = {
        {"launch('harbour://tides', 'http://127.0.0.1:1/alternate')", {"harbour://tides"}, {}},
        {"launch('ferry://tickets', 'http://127.0.0.1:1/alternate')", {}, {"http://127.0.0.1:1/alternate"}},
        {"launch('ferry://tickets')", {}, {}},
        {"launch('http://127.0.0.1:1/app', 'http://127.0.0.1:1/alternate')", {}, {"http://127.0.0.1:1/app"}},
    };
    for (const Case& c : cases) {
        const auto openedBefore = application.openedURLs().size();
        browsed.clear();
        const int sent = bridgeRequests(*page, "mmbridge:launchApp");
        js(*page, c.call);
        ASSERT_TRUE(pumpUntil([&] { return bridgeRequests(*page, "mmbridge:launchApp") > sent; })) << c.call;
        pump();
        const auto opened = application.openedURLs();
        EXPECT_EQ(std::vector<std::string>(opened.begin() + openedBefore, opened.end()), c.opened) << c.call;
        EXPECT_EQ(browsed, c.browsed) << c.call;
    }
    application.setCanOpenURLHandler(nullptr);

    js(*page, "play('clip.m4v', 'intro')");
    ASSERT_TRUE(pumpUntil([&] { return controller->embeddedMoviePlayer() != nullptr; }));
    EXPECT_EQ(controller->embeddedMoviePlayer()->contentURL(), "file://" + adCache() + "/launch/clip.m4v");
    EXPECT_EQ(controller->event()->numbers()["MMPlayVideo_intro"].doubleValue(), 1);
    // Played again and again under new keys: one movie at a time, with one listener for its end
    // and its overlay alone on the screen, and the ad's event counts so many keys and no more.
    const std::size_t observers = foundation::NotificationCenter::defaultCenter().observerCount();
    auto window = application.keyWindow();
    const std::size_t shown = window ? window->subviews().size() : 0;
    auto bridge = MMJSBridge::sharedInstance();
    foundation::LogCapture log;
    for (int i = 0; i < 100; ++i)
        bridge->processMMBridgeMethod("playVideo", *page, MMBridgeArgs{{"videoURL", "clip.m4v"}, {"videoKey", "k" + std::to_string(i)}},
                                      adCache() + "/launch");
    EXPECT_EQ(foundation::NotificationCenter::defaultCenter().observerCount(), observers);
    EXPECT_EQ(window ? window->subviews().size() : 0, shown);
    EXPECT_EQ(controller->event()->numbers().size(), MMJSBridge::kMaximumEventValues);
    EXPECT_TRUE(log.contains("the ad's event holds 64 numbers already, as many as it keeps")) << log.text();
    bridge->processMMBridgeMethod("playVideo", *page, MMBridgeArgs{{"videoURL", "clip.m4v"}, {"videoKey", std::string(2000, 'k')}},
                                  adCache() + "/launch");
    EXPECT_TRUE(log.contains("MMJSBridge did not count a key of 2,012 bytes")) << log.text();
    controller->embeddedMoviePlayer()->finishPlayback();
}

// "launchYoutube" leaves the app only for the web (and the routes links take: mail, messages,
// the phone); a file, a script or another application's scheme is refused, whatever the system
// could open.
TEST_F(BridgeTest, LaunchYoutubeOpensOnlyTheWebAndTheRoutedSchemes) {
    scriptedAd("youtube", "");
    auto view = shownAd();
    auto page = view->adVC()->getWebView();
    auto bridge = MMJSBridge::sharedInstance();
    const std::string folder = adCache() + "/youtube";
    auto& app = ui::Application::sharedApplication();
    app.setCanOpenURLHandler([](const std::string&) { return true; });
    struct Case {
        std::string url;
        bool opens;
    };
    const std::vector<Case> cases{
        {"http://video.example/watch?v=1", true}, {"HTTPS://video.example/v/2", true},
        {"tel:5551234", true},                    {"mailto:a@b.example", true},
        {"sms:5551234", true},                    {"file:///etc/passwd", false},
        {"FILE:///etc/hosts", false},             {"javascript:alert(document.cookie)", false},
        {"ferry:timetable", false},               {"itms-services://?action=download", false},
        {"httpx://video.example/", false},        {"hotel:lobby", false},
        {"", false},                              {"undefined", false},
    };
    for (const auto& c : cases) {
        const auto opened = app.openedURLs().size();
        EXPECT_FALSE(bridge->webViewShouldStartLoad(
            *page,
            ui::WebRequest("mmbridge:launchYoutube?url=" +
                           foundation::addingPercentEncoding(c.url, foundation::CharacterSet::urlUnreserved())),
            ui::WebViewNavigationType::Other, view, folder));
        ASSERT_EQ(app.openedURLs().size(), opened + (c.opens ? 1 : 0)) << c.url;
        if (c.opens) {
            EXPECT_EQ(app.openedURLs().back(), c.url);
        }
    }
}

TEST_F(BridgeTest, OrientationAddsTheFlipAndSends270AsMinus90) {
    scriptedAd("turns", "");
    auto view = shownAd();
    auto page = view->adVC()->getWebView();
    auto bridge = MMJSBridge::sharedInstance();
    ui::Device::currentDevice().setOrientation(2);
    page->clearEvaluatedScripts();
    bridge->processMMBridgeMethod("initOrientation", *page, std::nullopt, "");
    bridge->getOrientation(*page, 90);
    bridge->getOrientation(*page, -90);
    EXPECT_EQ(page->evaluatedScripts(),
              (std::vector<std::string>{"if (Device.Orientation.set) Device.Orientation.set('360');",
                                        "if (Device.Orientation.set) Device.Orientation.set('-90');",
                                        "if (Device.Orientation.set) Device.Orientation.set('90');"}));
    struct Case { int device; int angle; };
    for (auto c : std::vector<Case>{{1, 0}, {3, 90}, {4, -90}, {5, 0}}) {
        ui::Device::currentDevice().setOrientation(c.device);
        EXPECT_EQ(bridge->initOrientation(), c.angle) << c.device;
        EXPECT_EQ(bridge->flip(), 0);
    }
}

TEST_F(BridgeTest, AccelerationIsFilteredAndShakesAreDetected) {
    scriptedAd("shake", "");
    auto view = shownAd();
    auto page = view->adVC()->getWebView();
    auto bridge = MMJSBridge::sharedInstance();
    auto& accelerometer = ui::Accelerometer::sharedAccelerometer();
    bridge->processMMBridgeMethod("getaccel", *page, MMBridgeArgs{{"filteringFactor", "0.5"}, {"shakeThreshold", "1.0"}}, "");
    EXPECT_TRUE(accelerometer.isDelegate(bridge.get()));
    EXPECT_DOUBLE_EQ(accelerometer.updateInterval(), 0.025);
    page->clearEvaluatedScripts();
    accelerometer.injectSample(1.0, 0.0, 0.0); // rolling 0.5: high-pass 0.5, no shake
    accelerometer.injectSample(4.0, 0.0, 0.0); // rolling 2.25: high-pass 1.75, a shake
    EXPECT_FLOAT_EQ(bridge->rollingX(), 2.25f);
    ASSERT_EQ(page->evaluatedScripts().size(), 2u);
    EXPECT_EQ(page->evaluatedScripts()[0],
              "if (Device.Acceleration._callback) Device.Acceleration._callback('1.000000','0.000000','0.000000',"
              "'0.500000','0.000000','0.000000');");
    EXPECT_EQ(page->evaluatedScripts()[1],
              "if (Device.Acceleration._callback) Device.Acceleration._callback('4.000000','0.000000','0.000000',"
              "'2.250000','0.000000','0.000000');"
              "if (Device.Acceleration.shakeCallback) Device.Acceleration.shakeCallback();");

    // A second page listens too; a stop from the first ends updates for both, though the second
    // stays listed.
    auto other = std::make_shared<ui::WebView>(ui::Rect(0, 0, 10, 10));
    bridge->observeAcceleration(other, true, 0.1f, 2.0f, 0.1f);
    EXPECT_DOUBLE_EQ(accelerometer.updateInterval(), 0.1f);
    bridge->processMMBridgeMethod("getlocaccel", *page, MMBridgeArgs{{"start", "false"}}, "");
    EXPECT_FALSE(accelerometer.delegate());
    EXPECT_EQ(bridge->accelerationObserverCount(), 1u);
    bridge->removeAccelerationObserver(*other);
    EXPECT_EQ(bridge->accelerationObserverCount(), 0u);
}

// ---- The core script in a running page ---------------------------------------------------------------------

TEST_F(BridgeTest, DeviceInitRunsTheCallbackOnceAndTheGettersAnswer) {
    ui::Device::currentDevice().setModel("Model 'X'\\\n</script>\xE2\x80\xA8");
    MMJSBridge::resetForTesting();
    scriptedAd("getters",
               "var inits = 0; Device.initCallback = function () { inits++; };"
               "function ask() {"
               "  Device.DeviceID.get(function (id) { window.gotID = id; });"
               "  Device.SDKVersion.get(function (v) { window.gotVersion = v; });"
               "  Device.AdData.adID.get(function (id) { window.gotAd = id; });"
               "}");
    auto view = shownAd();
    auto page = view->adVC()->getWebView();
    EXPECT_EQ(js(*page, "String(inits)"), "1");
    MMJSBridge::sharedInstance()->webViewInitWithBridgeJS(*page);
    EXPECT_EQ(js(*page, "String(inits)"), "1");
    EXPECT_EQ(js(*page, "Device.model"), "Model 'X'\\\n</script>\xE2\x80\xA8") << "hostile text arrives intact";
    EXPECT_EQ(js(*page, "String(Device.available)"), "true");
    js(*page, "ask()");
    ASSERT_TRUE(pumpUntil([&] { return js(*page, "typeof window.gotAd") == "string"; }));
    EXPECT_EQ(js(*page, "window.gotID"), mirabel::MirabelAnalyticsManager::sharedInstance().md5DeviceID());
    EXPECT_EQ(js(*page, "window.gotVersion"), "2.3.2");
    EXPECT_EQ(js(*page, "window.gotAd"), "getters");
}

TEST_F(BridgeTest, AFreshPageHearsDeviceInitOnceItsCoreScriptIsThere) {
    // Nothing is sent before the page has loaded: no statement fails in an empty page on the way.
    foundation::LogCapture log;
    scriptedAd("fresh", "var heard = []; Device.initCallback = function () {"
                        "  heard.push([Device.available, Device.model, Device.version, Device.uuid].join('|')); };");
    auto view = shownAd();
    auto page = view->adVC()->getWebView();
    EXPECT_FALSE(log.contains("evaluated statement failed")) << log.text();
    const auto& m = mirabel::MirabelAnalyticsManager::sharedInstance();
    EXPECT_EQ(js(*page, "heard.join(',')"), "true|" + mirabel::MirabelAnalyticsManager::deviceModel() + "|" +
                                                mirabel::MirabelAnalyticsManager::deviceSystemVersion() + "|" +
                                                m.md5DeviceID());
}

TEST_F(BridgeTest, TheAppsOwnStatementsWaitForThePageBeingLoaded) {
    scriptedAd("waits", "var heard = [];"
                        "Device.AdData.onExpandStart.init(function () { heard.push('expandStart ' + Device.available); });"
                        "Device.AdData.onExpandComplete.init(function () { heard.push('expandComplete'); });"
                        "Device.AdData.onCollapseStart.init(function () { heard.push('collapseStart'); });");
    auto view = shownAd();
    auto page = view->adVC()->getWebView();
    auto bridge = MMJSBridge::sharedInstance();
    page->setFinishesLoadsAutomatically(false);

    // Said while the page loads again: heard by the new page once it has loaded, in order, after
    // Device.init.
    page->reload();
    ASSERT_TRUE(page->isLoading());
    bridge->setOnExpandStart(*page);
    bridge->setOnExpandComplete(*page);
    // An answer goes at once to the page that asked, the one still shown.
    page->clearEvaluatedScripts();
    bridge->processMMBridgeMethod("getAdID", *page, std::nullopt, "");
    EXPECT_EQ(page->evaluatedScripts(), std::vector<std::string>{"if (Device.AdData.adID.set) Device.AdData.adID.set('waits');"});
    page->finishLoad();
    pump();
    EXPECT_EQ(js(*page, "heard.join(',')"), "expandStart true,expandComplete");

    // Said for a load another one replaces: dropped.
    page->reload();
    bridge->setOnCollapseStart(*page);
    page->reload();
    page->finishLoad();
    pump();
    EXPECT_EQ(js(*page, "heard.join(',')"), "");
    // Once loaded, said at once.
    bridge->setOnCollapseStart(*page);
    EXPECT_EQ(js(*page, "heard.join(',')"), "collapseStart");
}

TEST_F(BridgeTest, TrackingCallsLeaveTogetherAfter100ms) {
    scriptedAd("batch",
               "function track() {"
               "  var t = Device.trackingEvent;"
               "  t.setString('colour', 'dark & blue'); t.setNumber('score', 7); t.incrementKey('taps');"
               "  t.setValue('mood', 'ok'); t.setValues({ level: 3 });"
               "}");
    auto view = shownAd();
    auto page = view->adVC()->getWebView();
    js(*page, "track()");
    pump();
    EXPECT_EQ(bridgeRequests(*page, "mmbridge:batchedEvents"), 0) << "waits 100 ms";
    advance(0.1);
    ASSERT_TRUE(pumpUntil([&] { return bridgeRequests(*page, "mmbridge:batchedEvents") == 1; }));
    pump();
    EXPECT_EQ(bridgeRequests(*page, "mmbridge:"), 1);
    auto event = view->adVC()->event();
    EXPECT_EQ(event->strings()["colour"], Value("dark & blue"));
    EXPECT_EQ(event->strings()["mood"], Value("ok"));
    EXPECT_EQ(event->numbers()["score"].doubleValue(), 7);
    EXPECT_EQ(event->numbers()["level"].doubleValue(), 3);
    EXPECT_EQ(event->numbers()["taps"].doubleValue(), 1);
}

TEST_F(BridgeTest, WhatIsQueuedLeavesWhenThePageGoesAway) {
    scriptedAd("leaving", "");
    auto view = shownAd();
    auto page = view->adVC()->getWebView();
    js(*page, "Device.trackingEvent.incrementKey('left')");
    page->loadHTMLString("<html><body>next</body></html>", "file://" + adCache() + "/leaving/");
    pump(0.2);
    EXPECT_EQ(bridgeRequests(*page, "mmbridge:batchedEvents"), 1);
    EXPECT_EQ(view->adVC()->event()->numbers()["left"].doubleValue(), 1);
}

TEST_F(BridgeTest, PlaysoundWaitsForTheBridgeAndPlaysOnlyTheAdsOwnFiles) {
    scriptedAd("sound", "Device.playsound('ding.wav');");
    const std::string folder = adCache() + "/sound";
    auto r = test::runProcess({test::python3Path(), "-c",
                               "import sys, wave\nw = wave.open(sys.argv[1], 'wb')\nw.setnchannels(1)\nw.setsampwidth(2)\n"
                               "w.setframerate(8000)\nw.writeframes(b'\\x00\\x10' * 8000)\nw.close()",
                               folder + "/ding.wav"});
    ASSERT_EQ(r.status, 0);
    auto view = shownAd();
    auto page = view->adVC()->getWebView();
    auto bridge = MMJSBridge::sharedInstance();
    EXPECT_FALSE(bridge->audioPlayer()) << "not available while the page loaded";
    advance(0.5);
    ASSERT_TRUE(pumpUntil([&] { return bridge->audioPlayer() != nullptr; }));
    EXPECT_TRUE(bridge->audioPlayer()->isRunning());
    // A file outside the folder plays nothing and stops the sound.
    std::filesystem::create_directories(adCache() + "/elsewhere");
    std::filesystem::copy_file(folder + "/ding.wav", adCache() + "/elsewhere/ding.wav");
    bridge->processMMBridgeMethod("playsound", *page, MMBridgeArgs{{"file", "../elsewhere/ding.wav"}}, folder);
    EXPECT_FALSE(bridge->audioPlayer());
    std::filesystem::create_symlink(adCache() + "/elsewhere/ding.wav", folder + "/link.wav");
    bridge->processMMBridgeMethod("playsound", *page, MMBridgeArgs{{"file", "link.wav"}}, folder);
    EXPECT_FALSE(bridge->audioPlayer());
    bridge->processMMBridgeMethod("playsound", *page, MMBridgeArgs{{"file", "ding.wav"}}, folder);
    ASSERT_TRUE(bridge->audioPlayer());
    bridge->adDismissed();
    EXPECT_FALSE(bridge->audioPlayer());
}

// What an ad's page tracks is bounded: an event's key and values, and what the ad's event holds
// of each kind. A request past them does nothing, and the page's log says why.
TEST(MMJSBridgeBounds, WhatAPageTracksIsBounded) {
    using mirabel::MMJSBridge;
    mirabel::MirabelEvent event("ad");
    for (std::size_t i = 0; i < MMJSBridge::kMaximumEventValues; ++i) {
        event.setString("v", "s" + std::to_string(i));
        event.setNumber(Value(1), "n" + std::to_string(i));
        event.setDuration(1, "d" + std::to_string(i));
        event.startTimerForKey("t" + std::to_string(i));
    }
    const std::string longKey(MMJSBridge::kMaximumKeyBytes + 1, 'k');
    struct Case {
        const char* method;
        mirabel::MMBridgeArgs args;
        std::string reason; // "" when kept
    } cases[] = {
        {"trackevent", {{"eventKey", "tap"}, {"x", std::string(4000, 'x')}}, ""},
        {"trackevent", {{"eventKey", longKey}}, "an event's key of 51 bytes is longer than the 50 an ad's page may track"},
        {"trackevent", {{"eventKey", "tap"}, {"x", std::string(5000, 'x')}},
         "an event's values come to 5,012 bytes, more than the 4,096 an ad's page may track"},
        {"setTrackingEventString", {{"key", "s0"}, {"val", "teal"}}, ""},
        {"setTrackingEventString", {{"key", "s0"}, {"val", std::string(1025, 'v')}},
         "a value of 1,025 bytes is longer than the 1,024 an ad's page may track"},
        {"setTrackingEventString", {{"key", "new"}, {"val", "teal"}},
         "the ad's event holds 64 values of that kind already, as many as it keeps"},
        {"incrementKey", {{"key", "n1"}}, ""},
        {"incrementKey", {{"key", "new"}}, "the ad's event holds 64 values of that kind already, as many as it keeps"},
        {"setDurationForKey", {{"key", longKey}, {"val", "1"}},
         "a key of 51 bytes is longer than the 50 an ad's page may track"},
        {"startTimerForKey", {{"key", "new"}}, "the ad's event holds 64 values of that kind already, as many as it keeps"},
        {"endTimerForKey", {{"key", "d5"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.args.begin()->second.substr(0, 20));
        EXPECT_EQ(MMJSBridge::whyNotKept(c.method, c.args, &event), c.reason);
    }
}

// A batch runs what the core script batches, the values of the ad's event, so many and no more:
// whatever a page puts in one request, it does a bounded amount of work in memory.
TEST(MMJSBridgeBounds, ABatchSetsTheAdsEventValuesOnly) {
    using mirabel::MMJSBridge;
    mirabel::MMBridgeArgs batch{{"trackevent?eventKey=tap", ""},
                                {"launchYoutube?url=http://video.example/v", ""},
                                {"playsound?file=a.mp3", ""},
                                {"clickthrough?url=http://shop.example/", ""},
                                {"batchedEvents?incrementKey%3Fkey%3Dk", ""}};
    const std::vector<std::string> kept = {"setTrackingEventString?key=s&val=v", "setTrackingEventNumber?key=n&val=1",
                                           "setDurationForKey?key=d&val=2", "startTimerForKey?key=t",
                                           "endTimerForKey?key=t", "incrementKey?key=i"};
    for (const auto& request : kept) batch[request] = "";
    auto requests = MMJSBridge::batchedRequests(batch);
    ASSERT_EQ(requests.size(), kept.size());
    for (const auto& request : requests) EXPECT_TRUE(MMJSBridge::isBatched(request.method)) << request.method;
    for (std::size_t i = 0; i < MMJSBridge::kMaximumBatchedRequests; ++i) batch["incrementKey?key=k" + std::to_string(i)] = "";
    EXPECT_EQ(MMJSBridge::batchedRequests(batch).size(), MMJSBridge::kMaximumBatchedRequests);
}

} // namespace
} // namespace mirabel_test
