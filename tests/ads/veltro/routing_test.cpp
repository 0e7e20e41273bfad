// Navigations of a running ad page: messages, callbacks, no matching ad, the preferences page,
// clicks to the system or to the SDK's browser; and the browser's own buttons.
#include "tests/ads/veltro/veltro_fixture.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/URL.h"
#include "src/ads/veltro/VADCrypto.h"
#include "src/ads/veltro/VADNotificationCenter.h"
#include "src/ads/veltro/VADSignals.h"
#include "src/ads/veltro/VADUtilities.h"

namespace quillan::veltro::test {
namespace {

// Drives one controller through navigations, either by calling the web view delegate method
// directly or by letting the loaded page navigate itself. Direct calls show the returned verdict,
// where false keeps the ad view on its page; page-driven ones show the whole path and often need
// pumping before the effect can be seen.
class VeltroRouting : public VeltroFixture {
protected:
    void SetUp() override {
        // The base part comes first, because the routes and the link inside the landing page are
        // made with its server_.
        VeltroFixture::SetUp();
        route("/landing", quillan::test::HTTPServerReply::ok(
                              "<html><body><p>Landing</p><a href='" + server_.url("/second") + "'>next</a></body></html>"));
        route("/second", quillan::test::HTTPServerReply::ok("<html><body><p>Second</p></body></html>"));
        makeController();
    }
    // A failed ASSERT inside a helper returns from the helper only, so after a load that did not
    // succeed the test body still goes on and may report further failures.
    void loadClickServe() { ASSERT_TRUE(loadAndWait({{"k", Value("slot")}})); }
    void loadTextAds() {
        ASSERT_TRUE(loadAndWait({{"client", Value("pub-1")}, {"cn", Value("c")}, {"an", Value("a")}, {"msid", Value("1")}}));
    }
    // Dereferences without a check, so call it once an ad has been loaded.
    ui::WebView& page() { return *controller_->adView()->webView(); }
    std::vector<std::string> opened() { return ui::Application::sharedApplication().openedURLs(); }
    // Null when nothing is presented or when the modal controller is of another class, so the
    // tests also use it to ask whether the browser is open.
    std::shared_ptr<VADWebsiteViewController> browser() {
        return std::dynamic_pointer_cast<VADWebsiteViewController>(host_->modalViewController());
    }
};

TEST_F(VeltroRouting, ClickActionsFromTheDelegate) {
    loadClickServe();
    const std::string landing = server_.url("/landing");
    struct Case {
        std::optional<int> action, withResults;
        bool system, browser;
    };
    // The action 0 means the system and 1 the SDK's browser. An answer from the variant with
    // results wins over the plain one, as the last two rows show by setting them against each
    // other. With neither set the click goes to the system, and an unknown value such as 7 opens
    // nothing.
    for (const Case& c : std::vector<Case>{{0, std::nullopt, true, false},
                                           {std::nullopt, std::nullopt, true, false},
                                           {7, std::nullopt, false, false},
                                           {1, 0, true, false},
                                           {0, 1, false, true}}) {
        // An unset answer counts as -1, which gives each row its own number: 7 with no second
        // answer is 69, and 1 with 0 is 10.
        SCOPED_TRACE(c.action.value_or(-1) * 10 + c.withResults.value_or(-1));
        // Clears the list of opened URLs, so that a row is judged by its own click.
        ui::Application::sharedApplication().reset();
        delegate_->action = c.action;
        delegate_->actionWithResults = c.withResults;
        // False in every row: even when nothing is opened, the click must not replace the ad in
        // its own view.
        EXPECT_FALSE(impl()->webViewShouldStartLoadWithRequest(page(), landing, ui::WebViewNavigationType::LinkClicked));
        EXPECT_EQ(opened(), c.system ? std::vector<std::string>{landing} : std::vector<std::string>{});
        EXPECT_EQ(browser() != nullptr, c.browser);
        // The next row expects to start with no browser presented.
        if (browser()) controller_->dismissWebsiteView();
    }
    // The last row set an answer for the variant with results, so its click is the newest entry
    // here.
    EXPECT_EQ(delegate_->clickResults.back()["clickURL"], Value(landing));
}

TEST_F(VeltroRouting, SystemOnlyLinksGoToTheSystemWhateverTheDelegateSays) {
    loadClickServe();
    // By itself this answer would choose the SDK's browser, as the test above shows, so an opened
    // URL here means the delegate was overruled.
    delegate_->action = 1;
    for (const std::string& url : {server_.url("/play?file=song.mp3"), std::string("tel:5551234")}) {
        ui::Application::sharedApplication().reset();
        EXPECT_FALSE(impl()->webViewShouldStartLoadWithRequest(page(), url, ui::WebViewNavigationType::LinkClicked));
        EXPECT_EQ(opened(), std::vector<std::string>{url});
        EXPECT_FALSE(browser());
    }
}

TEST_F(VeltroRouting, OtherNavigationsAreClicksOnlyOnTheClickPaths) {
    loadClickServe();
    delegate_->action = 0;
    EXPECT_TRUE(impl()->webViewShouldStartLoadWithRequest(page(), server_.url("/landing"), ui::WebViewNavigationType::Other));
    // An /aclk path on a foreign host is not a click; it loads in the ad view like an ordinary
    // page.
    EXPECT_TRUE(impl()->webViewShouldStartLoadWithRequest(page(), "http://elsewhere.example/aclk",
                                                          ui::WebViewNavigationType::Other));
    EXPECT_TRUE(impl()->webViewShouldStartLoadWithRequest(page(), server_.url("/x"), ui::WebViewNavigationType::Reload));
    EXPECT_TRUE(opened().empty());
    for (const char* path : {"/aclk?ai=1", "/pagead/iclk", "/url?q=1"}) {
        EXPECT_FALSE(impl()->webViewShouldStartLoadWithRequest(page(), server_.url(path), ui::WebViewNavigationType::Other))
            << path;
    }
    // One URL handed to the system for each path in the loop, and none from the three navigations
    // before it.
    EXPECT_EQ(opened().size(), 3u);
    // From the page itself: its link to /aclk is a click, an ordinary page loads in the ad view.
    ui::Application::sharedApplication().reset();
    ASSERT_TRUE(page().tapElement("visit"));
    ASSERT_TRUE(pumpUntil([&] { return !opened().empty(); }));
    EXPECT_EQ(opened()[0], server_.url("/aclk?ai=CLICK1&adurl=x"));
    page().navigateFromScript(server_.url("/landing"));
    ASSERT_TRUE(pumpUntil([&] { return pageText().find("Landing") == 0; }));
}

TEST_F(VeltroRouting, TextAdsClicksCarryTheDeviceAndKeepTheirAiValue) {
    loadTextAds();
    // Taken before the click, because the handling of the click writes its value into this shared
    // timing.
    auto click = VADTimingManager::sharedManager()->managedTimingForCategory("click");
    delegate_->action = 0;
    const std::string url = server_.url("/aclk?ai=first&x=1&ai=last");
    impl()->webViewShouldStartLoadWithRequest(page(), url, ui::WebViewNavigationType::LinkClicked);
    ASSERT_EQ(opened().size(), 1u);
    // The URL goes out with both of its ai values untouched and the device added at the end; of
    // the repeated key, the last value is the one recorded. After a load of the other kind, the
    // test above sees an /aclk link opened with no muid.
    EXPECT_EQ(opened()[0], url + "&muid=" + VADUtilities::deviceIdentifierBase64());
    EXPECT_EQ(click->valueForKey("click_str"), Value("last"));
}

TEST_F(VeltroRouting, AMessageOfMoreValuesThanAnyCarriesIsRefusedWithItsReason) {
    loadClickServe();
    // Starts from the four margins and adds fillers up to the wanted count: expand(6) appends x4
    // and x5. The fillers must not keep the message from working as an expansion, since the
    // accepted one below has them too.
    auto expand = [](std::size_t values) {
        std::string url = "gmsg:///resize?left=0&top=30&right=0&bottom=20";
        for (std::size_t i = 4; i < values; ++i) url += "&x" + std::to_string(i) + "=1";
        return url;
    };
    const std::size_t most = VADNotificationCenter::kMaximumValues;
    {
        foundation::LogCapture log;
        // One value over the limit, 65, is refused, and the limit itself, 64, is accepted further
        // down. Testing both sides pins the comparison exactly.
        page().navigateFromScript(expand(most + 1));
        EXPECT_TRUE(log.contains("the ad's message is not posted: it has more than 64 values")) << log.text();
        std::string name;
        Dictionary info;
        // The parser refuses by its return value, so name and info are to be used only when it
        // returns true.
        EXPECT_FALSE(VADNotificationCenter::parseNotificationURL(expand(most + 1), name, info));
    }
    page().navigateFromScript(expand(most));
    ASSERT_TRUE(pumpUntil([&] { return !delegate_->events.empty(); }));
    // Waiting for the second message gives the first one time to act, so a list of exactly one
    // event proves that it left none.
    EXPECT_EQ(delegate_->events, std::vector<std::string>{"expand"}) << "the refused message did nothing";
}

TEST_F(VeltroRouting, MessagesCallbacksAndNoMatchFromTheRunningPage) {
    loadClickServe();
    const ui::Rect before = controller_->adView()->frame();
    // Four zero margins mean collapse, and any growth means expand; the same message serves for
    // both.
    page().navigateFromScript("gmsg:///resize?left=0&top=0&right=0&bottom=0");
    ASSERT_TRUE(pumpUntil([&] { return !delegate_->events.empty(); }));
    EXPECT_EQ(delegate_->events.back(), "collapse");
    EXPECT_EQ(controller_->adView()->frame(), before) << "a collapse before any expansion changes nothing";

    page().navigateFromScript("gmsg:///resize?left=0&top=30&right=0&bottom=20");
    ASSERT_TRUE(pumpUntil([&] { return delegate_->events.back() == "expand"; }));
    EXPECT_EQ(controller_->adView()->frame(), ui::Screen::mainScreen().bounds());
    // The ad view takes the whole screen while the web view inside it grows only by the margins:
    // 30 above and 20 below make up half of the 100.
    EXPECT_EQ(controller_->adView()->webView()->frame().size.height, 100);
    page().navigateFromScript("gmsg:///resize?left=0&top=0&right=0&bottom=0");
    ASSERT_TRUE(pumpUntil([&] { return delegate_->events.back() == "collapse"; }));
    // The frame from before the expansion has to be remembered, since the collapse message carries
    // nothing to rebuild it from.
    EXPECT_EQ(controller_->adView()->frame(), before);

    // The name follows the slashes, then key=value pairs set apart by semicolons, with percent
    // escapes decoded. The delegate has been called by the time the navigation returns, so no
    // pumping is needed.
    page().navigateFromScript("callback:///loadSucceeded;a=1;b=two%20words");
    EXPECT_EQ(delegate_->events.back(), "loadSucceeded {\n    a = 1;\n    b = \"two words\";\n}");
    const auto count = delegate_->events.size();
    page().navigateFromScript("callback:///adControllerDidCloseWebsiteView;x=1");
    EXPECT_EQ(delegate_->events.size(), count) << "a callback of any other name reaches nothing";

    page().navigateFromScript("http://__no_matching_ad__");
    // This host name is never loaded as a page; it turns into a single error for the delegate.
    ASSERT_EQ(delegate_->errors.size(), 1u);
    EXPECT_EQ(delegate_->errors[0].code, 5);
}

TEST_F(VeltroRouting, ThePreferencesPageOpensInTheBrowserWithTheEncryptedIdentifier) {
    loadClickServe();
    // Must be set before the navigation, because the language goes into the address as it is
    // built. A plain "pt" is sent as "pt-BR".
    foundation::UserDefaults::standardUserDefaults()->setObject(Value(foundation::Array{Value("pt")}), "AppleLanguages");
    page().navigateFromScript(server_.url("/ads/preferences/mobile?src=ad"));
    ASSERT_TRUE(browser());
    const std::string url = browser()->privateObject()->webView()->request().url;
    const auto parsed = foundation::URL::parse(url);
    ASSERT_TRUE(parsed);
    Dictionary query;
    std::string q = parsed->query();
    // Splits by hand, so values stay exactly as sent, with no percent decoding. An item without
    // '=' becomes a key with an empty value, and the <= allows one more pass for the empty item
    // after a trailing '&'.
    for (std::size_t start = 0; start <= q.size();) {
        const auto amp = q.find('&', start);
        const std::string item = q.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        const auto eq = item.find('=');
        query.set(item.substr(0, eq), Value(eq == std::string::npos ? "" : item.substr(eq + 1)));
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    EXPECT_EQ(query["src"], Value("ad"));
    EXPECT_EQ(query["hl"], Value("pt-BR"));
    EXPECT_EQ(query["vv"], Value("1"));
    // The address uses other names than the record: inv holds the seed and sig the ciphertext. The
    // seed is passed as text here, and decryption takes it in that form as well.
    const auto record = VADCrypto::decryptMobileIdentifier(
        {{"v", Value(1)}, {"ivs", Value(query["inv"].stringValue())}, {"d", query["sig"]}});
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["id"], Value(VADUtilities::deviceIdentifier()));
    EXPECT_FALSE(browser()->canBreakOutToSafari());
    // Asking for the view makes the controller build it; the buttons and the toolbar are looked at
    // only after that.
    browser()->view();
    EXPECT_FALSE(browser()->privateObject()->outsideButton()) << "no button to open outside the app";
    EXPECT_EQ(browser()->privateObject()->toolbar()->items().size(), 4u);
}

TEST_F(VeltroRouting, TheBrowsersButtons) {
    loadClickServe();
    delegate_->action = 1;
    impl()->webViewShouldStartLoadWithRequest(page(), server_.url("/landing"), ui::WebViewNavigationType::LinkClicked);
    auto open = browser();
    ASSERT_TRUE(open);
    auto p = open->privateObject();
    open->view();
    // Text alone is not enough to wait for: it can be there while the page is still loading, and
    // the buttons are brought up to date by the finished load.
    ASSERT_TRUE(pumpUntil([&] { return p->webView()->pageText().find("Landing") == 0 && !p->webView()->isLoading(); }));
    ASSERT_TRUE(p->outsideButton());
    EXPECT_TRUE(p->outsideButton()->isEnabled());
    EXPECT_FALSE(p->forwardButton()->isEnabled());

    // Forward becomes possible after going back and a finished load.
    p->webView()->tapLink(server_.url("/second"));
    ASSERT_TRUE(pumpUntil([&] { return p->webView()->pageText().find("Second") == 0 && !p->webView()->isLoading(); }));
    p->backButton()->tap();
    ASSERT_TRUE(pumpUntil([&] { return p->webView()->pageText().find("Landing") == 0 && !p->webView()->isLoading(); }));
    EXPECT_TRUE(p->forwardButton()->isEnabled());
    p->forwardButton()->tap();
    ASSERT_TRUE(pumpUntil([&] { return p->webView()->pageText().find("Second") == 0 && !p->webView()->isLoading(); }));

    // A telephone link inside is handed to the system; the browser stays.
    ui::Application::sharedApplication().reset();
    EXPECT_FALSE(p->webViewShouldStartLoadWithRequest(*p->webView(), "tel:5551234", ui::WebViewNavigationType::LinkClicked));
    // Unlike a tap on the ad itself, where the URL is there at once, the hand-over from inside the
    // browser may come a little later, so it has to be waited for.
    ASSERT_TRUE(pumpUntil([&] { return !opened().empty(); }));
    EXPECT_EQ(opened()[0], "tel:5551234");
    EXPECT_TRUE(browser());

    // Done blanks the page; the buttons then do nothing; the blank page's load closes it.
    p->doneButton()->tap();
    // The flag is raised at once while the browser is still on screen, and it is what the taps
    // below run into.
    EXPECT_TRUE(p->willDismiss());
    p->outsideButton()->tap();
    p->forwardButton()->tap();
    ASSERT_TRUE(pumpUntil([&] { return !browser(); }));
    // A little more time after the closing, so that a late effect of those taps would still be
    // counted. The one opened URL is the telephone link from before.
    pump(0.05);
    EXPECT_TRUE(opened().size() == 1u) << "open-outside after done did nothing";
    EXPECT_EQ(delegate_->events.back(), "close");
    // The time the click kept the browser open goes with the next TextAds request, once.
    EXPECT_FALSE(foundation::UserDefaults::standardUserDefaults()->stringForKey("click_str").empty());
    // The order matters: the request built first carries pdt, and the one built right after it
    // does not.
    const Dictionary request = impl()->buildRequest({{"client", Value("p")}, {"cn", Value("c")}, {"an", Value("a")}, {"msid", Value("1")}});
    EXPECT_TRUE(request.contains("pdt"));
    EXPECT_FALSE(impl()->buildRequest({{"client", Value("p")}}).contains("pdt"));
}

TEST_F(VeltroRouting, BackOnTheFirstPageClosesTheBrowser) {
    loadClickServe();
    delegate_->action = 1;
    impl()->webViewShouldStartLoadWithRequest(page(), server_.url("/landing"), ui::WebViewNavigationType::LinkClicked);
    ASSERT_TRUE(browser());
    // Kept now because browser() is null once it has closed, while the web view's last address is
    // still to be checked.
    auto p = browser()->privateObject();
    browser()->view();
    ASSERT_TRUE(pumpUntil([&] { return !p->webView()->isLoading(); }));
    // With no earlier page to return to, Back takes the same way out as Done: it loads the blank
    // page, and the end of that load dismisses the browser.
    p->backButton()->tap();
    ASSERT_TRUE(pumpUntil([&] { return !browser(); }));
    EXPECT_EQ(p->webView()->request().url, "about:blank");
    EXPECT_FALSE(impl()->isWebsiteViewOpen());
}

TEST_F(VeltroRouting, AClickWithNobodyToPresentTheBrowserOpensOutside) {
    loadClickServe();
    delegate_->action = 1;
    // The delegate asks for the SDK's browser but offers no controller to present it, so the click
    // falls back to the system instead of being lost.
    delegate_->presenter = nullptr;
    impl()->webViewShouldStartLoadWithRequest(page(), server_.url("/landing"), ui::WebViewNavigationType::LinkClicked);
    EXPECT_EQ(opened(), std::vector<std::string>{server_.url("/landing")});
    // Nothing was presented, so the controller must not count a browser as open.
    EXPECT_FALSE(impl()->isWebsiteViewOpen());
}

} // namespace
} // namespace quillan::veltro::test

namespace quillan::veltro::test {
namespace {

// Writes touches down in the order they arrive, with the timestamp cut to whole seconds, so that a
// whole tap can be compared as a short list.
class RecordingCollector : public VADSignalCollector {
public:
    void touchBegan(int x, int y, double timestamp) override {
        events.push_back("began " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(int(timestamp)));
    }
    void touchEnded(double timestamp) override { events.push_back("ended " + std::to_string(int(timestamp))); }
    std::vector<std::string> events;
};

TEST_F(VeltroRouting, TouchesReachTheCollectorAndATouchOutsideAnExpandedAdTellsThePage) {
    loadClickServe();
    auto collector = std::make_shared<RecordingCollector>();
    setVADSignalCollector(collector);
    controller_->view()->setFrame({0, 100, 320, 50});
    // The same tap is made under two system versions and must give the same two events under both.
    for (const char* version : {"4.0", "3.1"}) {
        collector->events.clear();
        ui::Device::currentDevice().setSystemVersion(version);
        window_->tap({10, 120}, 7);
        // The position is the window's, 10,120, and not one relative to the ad view.
        EXPECT_EQ(collector->events, (std::vector<std::string>{"began 10,120 7", "ended 7"})) << version;
    }
    ui::Device::currentDevice().reset();

    page().navigateFromScript("gmsg:///resize?left=0&top=30&right=0&bottom=20");
    ASSERT_TRUE(pumpUntil([&] { return !delegate_->events.empty() && delegate_->events.back() == "expand"; }));
    // Empties the list, so that the single script expected below can only come from the tap.
    page().clearEvaluatedScripts();
    // The host screen sits below the status bar: the touch is 20 points higher in the ad view.
    window_->tap({300, 460}, 8);
    ASSERT_EQ(page().evaluatedScripts().size(), 1u);
    // The click is at 460 - 20 = 440. The ad stood at 100 with a height of 50, so with margins of
    // 30 and 20 it now starts at 100 - 30 = 70 and is 30 + 50 + 20 = 100 high. It ends at 170,
    // well above the touch, which is why the touch counts as outside.
    EXPECT_EQ(page().evaluatedScripts()[0],
              "textads.mobileads.afmanotify.receiveMessage('click_outside_ad', {'click_x':'300','click_y':'440',"
              "'ad_x':'0','ad_y':'70','ad_width':'320','ad_height':'100'})");
    // The collector is set for the whole process and not for one controller, so it is taken out
    // again at the end.
    setVADSignalCollector(nullptr);
}

} // namespace
} // namespace quillan::veltro::test
