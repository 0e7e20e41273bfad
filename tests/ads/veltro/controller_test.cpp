// The Veltro ad controller against a loopback network: validation, refresh periods, the request
// it builds, the cached script (Last-Modified, 304, failures, redirects), loading the ad's
// content through the page's messages, and requests while inactive.
#include "tests/ads/veltro/veltro_fixture.h"

#include "platform/foundation/Date.h"
#include "src/ads/veltro/VADRequestError.h"
#include "src/ads/veltro/VADUtilities.h"
#include "tests/support/ThreadClock.h"

#include <sys/stat.h>

namespace quillan::veltro::test {
namespace {

TEST_F(VeltroFixture, ValidationDecidesTheRequestKind) {
    makeController();
    struct Case {
        Dictionary attributes;
        // One controller runs through all the rows, so each row also shows that nothing is left
        // from the one before: the empty request ends with kind 0 although the previous row left
        // 3.
        long long code; // 0: valid
        // A complete client request is kind 1 even when it also carries "k", and "ad_type" audio
        // makes it kind 2. Kind 3 is set for "k" alone, and also stays on the client requests that
        // fail with codes 2 and 3.
        int kind;
    };
    const std::vector<Case> cases = {
        {{{"client", Value("pub-1")}, {"k", Value("slot")}, {"cn", Value("Co")}, {"an", Value("App")}, {"msid", Value("9")}}, 0, 1},
        {{{"client", Value("pub-1")}, {"cn", Value("Co")}, {"an", Value("App")}, {"msid", Value("9")}, {"ad_type", Value("audio")}}, 0, 2},
        {{{"k", Value("slot")}}, 0, 3},
        {{{"k", Value("slot")}, {"sp", Value("m")}}, 0, 3},
        {{{"k", Value("slot")}, {"sp", Value("xs")}}, 4, 3},
        {{{"client", Value("pub-1")}, {"cn", Value("Co")}}, 2, 3},
        {{{"client", Value("pub-1")}, {"cn", Value("Co")}, {"an", Value("App")}}, 3, 3},
        {{}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Value(c.attributes).description());
        const auto error = impl()->isValidRequest(c.attributes);
        EXPECT_EQ(error ? error->code : 0, c.code);
        EXPECT_EQ(impl()->requestKind(), c.kind);
    }
    // An invalid request is reported to the delegate before this call returns, so no run loop has
    // to turn, and the spinner must not be left in view.
    controller_->loadVeltroAd({});
    ASSERT_EQ(delegate_->errors.size(), 1u);
    EXPECT_EQ(delegate_->errors[0].code, 1);
    EXPECT_EQ(delegate_->errors[0].localizedDescription(),
              "Request Error: One of kVADTextAdsClientID or kVADClickServeKeyname is required");
    EXPECT_FALSE(impl()->spinner()->superview());
}

TEST_F(VeltroFixture, AutoRefreshPeriods) {
    // Set before the controller is made, so that the fire dates below can be compared exactly.
    foundation::Clock::useVirtual(foundation::Date{100});
    makeController();
    controller_->setAutoRefreshSeconds(30);
    // A period below the minimum is raised to it and not refused: 30 becomes 180.
    EXPECT_EQ(controller_->autoRefreshSeconds(), 180);
    EXPECT_TRUE(impl()->isRefreshScheduled());
    controller_->setAutoRefreshSeconds(200);
    EXPECT_EQ(controller_->autoRefreshSeconds(), 200);
    // Counted from the moment it was set: 100 + 200 = 300.
    EXPECT_EQ(impl()->refreshFireDate(), foundation::Date{300});
    // The same value again, later: the refresh keeps the time it was due at.
    foundation::Clock::advance(50);
    controller_->setAutoRefreshSeconds(200);
    EXPECT_EQ(controller_->autoRefreshSeconds(), 200);
    // It is 150 now, so scheduling again would have given 350. A page that keeps sending the same
    // period must not push its refresh away for ever.
    EXPECT_EQ(impl()->refreshFireDate(), foundation::Date{300}) << "does not reschedule";
    controller_->setAutoRefreshSeconds(-5);
    // A negative period is stored as 0 and takes the scheduled refresh away.
    EXPECT_EQ(controller_->autoRefreshSeconds(), 0);
    EXPECT_FALSE(impl()->isRefreshScheduled());
    foundation::Clock::useReal();
}

TEST_F(VeltroFixture, RequestFormatAndClickServeKeys) {
    makeController();
    for (auto [size, format] : std::vector<std::pair<VADAdSize, std::string>>{
             {{320, 50}, "320x50_mb"}, {{300, 250}, "300x250_as"}, {{320, 48}, "320x48_as"}}) {
        controller_->setAdSize(size);
        // The size is read when the request is built, so one controller can go through all the
        // sizes. Of these, only 320 x 50 gets the "_mb" ending; even 320 x 48 gets "_as".
        EXPECT_EQ(impl()->buildRequest({{"k", Value("slot")}})["format"], Value(format));
    }
    // The loop leaves the size at 320 x 48.
    controller_->setAdSize(kVADAdSize320x50);
    const Dictionary request = impl()->buildRequest({{"k", Value("slot")}});
    // The order is compared as well: the caller's own keys come first and the added ones follow.
    EXPECT_EQ(request.keys(), (std::vector<std::string>{"k", "app_name", "js", "format", "platform"}));
    EXPECT_EQ(request["js"], Value("afma-sdk-i-v3.0"));
    EXPECT_EQ(request["platform"], Value(ui::Device::currentDevice().model()));
    // buildRequest also stores what it returns as the controller's current request, which
    // refreshAd renders later.
    EXPECT_EQ(controller_->currentRequest(), request);
}

TEST_F(VeltroFixture, TextAdsRequestAdjustments) {
    makeController();
    // The first preferred language decides, and its script name has to become a region: zh-Hant is
    // sent as zh-TW.
    foundation::UserDefaults::standardUserDefaults()->setObject(Value(foundation::Array{Value("zh-Hant"), Value("en")}),
                                                                "AppleLanguages");
    const Dictionary attributes{{"client", Value("pub-1")},
                                {"cn", Value("Co")},
                                {"an", Value("It's App")},
                                {"msid", Value("9")},
                                {"kw", Value("o'neil's shoes")},
                                {"channel", Value(foundation::Array{Value("sport"), Value("news")})},
                                {"medium", Value(true)}};
    const Dictionary request = impl()->buildRequest(attributes);
    EXPECT_EQ(request["hl"], Value("zh-TW"));
    EXPECT_EQ(request["muid"], Value(VADUtilities::deviceIdentifierBase64()));
    // The request keeps the values as the app gave them. The changes for the page are made in the
    // dictionary returned here, so the same request can be adjusted again in the cases below.
    const Dictionary json = impl()->jsonAdjusted(request);
    // Apostrophes are taken out of the keywords but not out of the app name, as the next line
    // shows.
    EXPECT_EQ(json["kw"], Value("oneils shoes"));
    EXPECT_EQ(json["an"], Value("It's App"));
    EXPECT_EQ(json["channel"], Value("sport+news"));
    // The flag is not sent under its own name: a true "medium" becomes the value of "adsafe".
    EXPECT_FALSE(json.contains("medium"));
    EXPECT_EQ(json["adsafe"], Value("medium"));
    // Without "adtest" nothing is sent under that key, yet the controller counts the ad as a test.
    EXPECT_FALSE(json.contains("adtest"));
    EXPECT_TRUE(impl()->isTestAd());

    struct Case {
        Value adtest;
        bool flag;
        std::string sent;
    };
    // Case does not matter, and a false value or "0" means off just as the word does. A word that
    // is not known counts as on.
    for (const Case& c : std::vector<Case>{{Value("Off"), false, "off"}, {Value("maybe"), true, "on"},
                                           {Value(false), false, "off"}, {Value("0"), false, "off"}}) {
        // A copy for each case, so that the value of one does not carry over into the next.
        Dictionary with = request;
        with.set("adtest", c.adtest);
        EXPECT_EQ(impl()->jsonAdjusted(with)["adtest"], Value(c.sent)) << c.adtest.description();
        EXPECT_EQ(impl()->isTestAd(), c.flag);
    }
    Dictionary storeTest = request;
    // This "msid" turns the test on by itself, although the request has no "adtest" at all.
    storeTest.set("msid", Value("0"));
    EXPECT_EQ(impl()->jsonAdjusted(storeTest)["adtest"], Value("on"));
}

TEST_F(VeltroFixture, ClickServeAdLoadsThroughThePagesMessage) {
    makeController();
    ASSERT_TRUE(loadAndWait({{"k", Value("slot")}, {"color_bg", Value("14b869")}}));
    // Position 0 means that the page's text begins with the content.
    EXPECT_EQ(pageText().find("Fresh coffee nearby"), 0u);
    // The colour is read as three pairs of hex digits: 14 is 20, b8 is 184 and 69 is 105.
    EXPECT_EQ(controller_->adView()->backgroundColor(), ui::Color::rgb(20 / 255.f, 184 / 255.f, 105 / 255.f));
    // The ClickServe margins went into the content's body, with the message's style.
    EXPECT_NE(controller_->adView()->html().find(
                  "<body leftmargin='0' topmargin='0' marginwidth='0' marginheight='0' style='color:red; margin:0; padding:0;'>"),
              std::string::npos);
    // This is the address the page's message asked for, not that of the script that sent it.
    EXPECT_EQ(impl()->currentURL(), server_.url("/ad.html"));
    EXPECT_FALSE(impl()->spinner()->superview());
    // The script file took the server's Last-Modified time.
    const auto script = VADCachedFile::initWithDelegate({}, VADSettings::bannerScriptURL());
    ASSERT_TRUE(script->hasContent());
    // The file carries the server's time and not the time of the download, because the next run
    // sends it back as If-Modified-Since. The 304 test depends on this.
    EXPECT_EQ(script->fileModificationDate(), "Tue, 15 Nov 1994 12:45:26");
    EXPECT_NE(script->filePath().find("/Caches/127.0.0.1/"), std::string::npos);
    // Scripts are kept in a folder named after their host, under a name of fixed length that is
    // not taken from the end of the address.
    EXPECT_EQ(foundation::lastPathComponent(script->filePath()).size(), 64u);
    // The content file is gone once shown; the request timing ended.
    auto request = VADTimingManager::sharedManager()->newestTimingForCategory("request");
    ASSERT_TRUE(request);
    EXPECT_GE(request->endSeconds(), request->startSeconds());
}

TEST_F(VeltroFixture, AScriptAnswered304KeepsItsFile) {
    makeController();
    // The first run fills the cache. Without it there would be no date to send and nothing for a
    // 304 to keep.
    ASSERT_TRUE(loadAndWait({{"k", Value("slot")}}));
    // A new run: the script revalidates and the server has nothing newer. The handler runs on
    // the peer's thread, under the routes' lock.
    std::string asked;
    special("/pagead/afma_load_ads.js", [&asked](const quillan::test::HTTPServerRequest& request) {
        asked = request.header("If-Modified-Since");
        return quillan::test::HTTPServerReply::status_(304, "Not Modified");
    });
    // The first controller goes before the second is made, so the script has to be found again
    // through its cached file.
    controller_.reset();
    makeController();
    ASSERT_TRUE(loadAndWait({{"k", Value("slot")}}));
    // Read through guarded, because the handler writes it from the peer's thread.
    EXPECT_EQ(guarded(asked), "Tue, 15 Nov 1994 12:45:26");
    EXPECT_EQ(pageText().find("Fresh coffee nearby"), 0u);
    const auto script = VADCachedFile::initWithDelegate({}, VADSettings::bannerScriptURL());
    // A 304 brings no body, so this text can only be what the first download stored.
    EXPECT_NE(script->content()->find("veltro_afma_request"), std::string::npos);
}

TEST_F(VeltroFixture, ScriptFailuresReachTheDelegate) {
    makeController();
    // The error reply has a body, so the last check can show that it is not kept as if it were the
    // script.
    route("/pagead/afma_load_ads.js", quillan::test::HTTPServerReply::status_(500, "Server Error", "no"));
    EXPECT_FALSE(loadAndWait({{"k", Value("slot")}}));
    ASSERT_EQ(delegate_->errors.size(), 1u);
    EXPECT_EQ(delegate_->errors[0].domain, kVADErrorDomain);
    EXPECT_EQ(delegate_->errors[0].code, 7);
    EXPECT_FALSE(VADCachedFile::initWithDelegate({}, VADSettings::bannerScriptURL())->hasContent());
}

TEST_F(VeltroFixture, NoMatchingAdRedirectIsCode5ForClickServeAndTheURLErrorForTextAds) {
    // The host alone carries the meaning, and the request kind decides how it is reported. Both
    // halves of the test use this same redirect.
    route("/pagead/afma_load_ads.js",
          quillan::test::HTTPServerReply::status_(302, "Found").with("Location", "http://__no_matching_ad__/x"));
    makeController();
    EXPECT_FALSE(loadAndWait({{"k", Value("slot")}}));
    ASSERT_EQ(delegate_->errors.size(), 1u);
    EXPECT_EQ(delegate_->errors[0].domain, kVADErrorDomain);
    EXPECT_EQ(delegate_->errors[0].code, 5);

    // The delegate lives on across both controllers, so the second error is added to the first and
    // is read at index 1.
    controller_.reset();
    makeController();
    EXPECT_FALSE(loadAndWait({{"client", Value("p")}, {"cn", Value("c")}, {"an", Value("a")}, {"msid", Value("1")}}));
    ASSERT_EQ(delegate_->errors.size(), 2u);
    EXPECT_EQ(delegate_->errors[1].domain, network::kURLErrorDomain);
    EXPECT_EQ(delegate_->errors[1].code, -1010);
    // Only the scheme and the host are reported; the "/x" of the redirect is dropped.
    EXPECT_EQ(delegate_->errors[1].userInfo["url"], Value("http://__no_matching_ad__"));
}

TEST_F(VeltroFixture, AMessageRedirectIsPostedAsTheMessage) {
    route("/ad.html", quillan::test::HTTPServerReply::status_(302, "Found")
                          .with("Location", "gmsg:///resize?left=0&top=20&right=0&bottom=10"));
    makeController();
    controller_->view()->setFrame({0, 100, 320, 50});
    // The content turns out to be a message and no page, so the test waits for the event and not
    // for a finished load.
    controller_->loadVeltroAd({{"k", Value("slot")}});
    ASSERT_TRUE(pumpUntil([&] { return !delegate_->events.empty(); }));
    EXPECT_EQ(delegate_->events[0], "expand");
    EXPECT_TRUE(controller_->adView()->isAdExpanded());
    // Following a redirect to a message must not count as a failed load.
    EXPECT_TRUE(delegate_->errors.empty());
}

// The punctuation a page's message puts before its style is cut at once: a character at a time from
// the front, a million of them held the main thread for eight seconds.
TEST_F(VeltroFixture, AStyleAfterMuchPunctuationIsReadAtOnce) {
    // The script doubles one "!" twenty times, which makes 2^20 or 1,048,576 of them in front of
    // the style. They are made in the page, so the reply itself stays small.
    route("/pagead/afma_load_ads.js",
          quillan::test::HTTPServerReply::ok(
              "(function(){ var s = '!'; for (var i = 0; i < 20; i++) s = s + s;"
              " window.location = 'gmsg:///loadAdURL?src=' + encodeURIComponent('" +
              server_.url("/ad.html") + "') + '&style=' + s + 'color:red;'; })();"));
    makeController();
    const double start = quillan::test::threadSeconds();
    ASSERT_TRUE(loadAndWait({{"k", Value("slot")}, {"color_bg", Value("14b869")}}));
    // The limit is widened for slow builds and is still far below what cutting one character at a
    // time took.
    EXPECT_LT(quillan::test::threadSeconds() - start, 1.0 * quillan::test::kSlowBuildFactor);
    // All the punctuation is gone and the style is still joined with the margins, so the text was
    // really read and not just thrown away.
    EXPECT_NE(controller_->adView()->html().find("style='color:red; margin:0; padding:0;'>"), std::string::npos);
}

TEST_F(VeltroFixture, ASecondLoadWhileTheScriptDownloadsLoadsOnlyTheLast) {
    auto reply = quillan::test::HTTPServerReply::ok(bannerScript(server_.url("/ad.html")));
    // Long enough for both loads below to be asked for while the one download is still under way.
    reply.delay = 0.3;
    route("/pagead/afma_load_ads.js", reply);
    makeController();
    controller_->loadVeltroAd({{"k", Value("first")}});
    controller_->loadVeltroAd({{"k", Value("second")}});
    // An error also ends the wait, so a failure shows in the checks below and not as a timeout.
    ASSERT_TRUE(pumpUntil([&] { return delegate_->finished > 0 || !delegate_->errors.empty(); }));
    EXPECT_EQ(delegate_->finished, 1);
    EXPECT_EQ(controller_->currentRequest()["k"], Value("second"));
    int pages = 0;
    // The web view loads the ad's content too, so only pages that set the request are counted.
    for (const std::string& html : controller_->adView()->webView()->loadedHTML())
        if (html.find("window.veltro_afma_request") != std::string::npos) ++pages;
    EXPECT_EQ(pages, 1);
    int scriptRequests = 0;
    for (const auto& request : server_.receivedRequests())
        if (request.target == "/pagead/afma_load_ads.js") ++scriptRequests;
    // The second load waits for the download already running and does not start another.
    EXPECT_EQ(scriptRequests, 1);
}

TEST_F(VeltroFixture, AnInactiveAppFailsWithCode6UnlessTheRequestIsAudio) {
    makeController();
    // A load that works comes first, so the error below can only come from the change of state.
    ASSERT_TRUE(loadAndWait({{"k", Value("slot")}}));
    ui::Application::sharedApplication().resignActive();
    controller_->loadVeltroAd({{"k", Value("slot")}});
    // The refusal arrives before loadVeltroAd returns, and it leaves no refresh scheduled for an
    // app that is not in front.
    ASSERT_EQ(delegate_->errors.size(), 1u);
    EXPECT_EQ(delegate_->errors[0].code, 6);
    EXPECT_FALSE(impl()->isRefreshScheduled());

    // The title is built from the request, so waiting for it shows that the audio script ran and
    // that it was given this client.
    route("/pagead/show_afoa_ads.js", quillan::test::HTTPServerReply::ok("document.title = 'audio ' + window.veltroAfoaRequest.client;"));
    controller_->loadVeltroAd({{"client", Value("pub-9")}, {"cn", Value("c")}, {"an", Value("a")}, {"msid", Value("1")},
                               {"ad_type", Value("audio")}});
    ASSERT_TRUE(pumpUntil([&] { return controller_->adView()->webView()->pageTitle() == "audio pub-9"; }));
    EXPECT_EQ(delegate_->errors.size(), 1u);
    // The application object is shared by the whole process, so it has to be active again for the
    // tests that follow.
    ui::Application::sharedApplication().becomeActive();
    EXPECT_TRUE(impl()->isActive());
}

TEST_F(VeltroFixture, RefreshRendersTheCurrentRequestWithItsPeriod) {
    makeController();
    ASSERT_TRUE(loadAndWait({{"k", Value("slot")}}));
    controller_->setAutoRefreshSeconds(200);
    const auto pagesBefore = controller_->adView()->webView()->loadedHTML().size();
    impl()->refreshAd();
    // The period travels to the page as a string in the stored request, so it describes the
    // setting at the time of the refresh.
    EXPECT_EQ(controller_->currentRequest()["ar"], Value("200"));
    EXPECT_GT(controller_->adView()->webView()->loadedHTML().size(), pagesBefore);
    EXPECT_TRUE(impl()->isRefreshScheduled());
    // The first finished load belongs to loadAndWait above, so two means that the refreshed ad
    // came through as well.
    ASSERT_TRUE(pumpUntil([&] { return delegate_->finished == 2; }));
}

// The refresh timer renders the current request again when it is due; while the ad is expanded
// or the browser is open the turn is skipped, and the next one is scheduled all the same.
TEST_F(VeltroFixture, TheRefreshTimerRendersAgainUnlessExpandedOrBrowsing) {
    foundation::Clock::useVirtual(foundation::Date{100});
    makeController();
    ASSERT_TRUE(loadAndWait({{"k", Value("slot")}}));
    // The shortest period that is kept as given, so each turn is due exactly 180 seconds after the
    // one before.
    controller_->setAutoRefreshSeconds(180);
    auto pages = [&] {
        int n = 0;
        for (const std::string& html : controller_->adView()->webView()->loadedHTML())
            n += html.find("window.veltro_afma_request") != std::string::npos;
        return n;
    };
    struct Case {
        const char* state;
        // Called with true before the turn and with false after it, so the ad is back in its plain
        // state when the next row begins. The last row shows that refreshing starts again.
        std::function<void(bool)> set;
        bool refreshes;
    };
    const Case cases[] = {
        {"shown", [](bool) {}, true},
        {"expanded", [&](bool on) { controller_->adView()->resize(0, on ? 20 : 0, 0, on ? 10 : 0); }, false},
        {"browser open", [&](bool on) { impl()->setWebsiteViewOpen(on); }, false},
        {"shown again", [](bool) {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        c.set(true);
        const int before = pages();
        const int finished = delegate_->finished;
        // Read after the state is set, so a change of state that moved the refresh would be
        // followed here.
        const auto due = impl()->refreshFireDate();
        ASSERT_TRUE(due);
        // Moves the clock exactly to the due time. Going further could make a second turn due and
        // spoil the count of one page.
        foundation::Clock::advance(due->timeIntervalSince(foundation::Clock::now()));
        if (c.refreshes) {
            ASSERT_TRUE(pumpUntil([&] { return delegate_->finished > finished; }));
            EXPECT_EQ(controller_->currentRequest()["ar"], Value("180"));
        } else {
            // There is nothing to wait for when the turn is skipped, so the run loop gets a short
            // time in which an unwanted page would show up.
            pump(0.05);
        }
        EXPECT_EQ(pages() - before, c.refreshes ? 1 : 0);
        EXPECT_EQ(impl()->refreshFireDate(), due->addingSeconds(180)) << "the next turn is scheduled";
        c.set(false);
    }
    foundation::Clock::useReal();
}

// The watermark is seen in the banner's picture: "TEST AD" tiles, grey at alpha 0.7 over the ad,
// repeating every 50 x 25 points; a ClickServe page takes it away again.
TEST_F(VeltroFixture, TestWatermarkOverTextAdsOnly) {
    makeController();
    auto banner = controller_->adView();
    banner->setFrame({0, 0, 320, 50});
    banner->setBackgroundColor(ui::Color::blackColor());
    // Pixels that are not the banner's black, and whether the picture repeats tile by tile.
    auto marked = [&](const ui::Image& picture) {
        // The mask drops the lowest byte, which is alpha, so a black pixel does not count however
        // opaque it is.
        int count = 0;
        for (int y = 0; y < picture.pixelHeight(); ++y)
            for (int x = 0; x < picture.pixelWidth(); ++x) count += (picture.pixelAt(x, y) & 0xFFFFFF00u) != 0;
        return count;
    };
    auto tiled = [](const ui::Image& picture) {
        // Compares the first tile with the one two columns to the right and one row down. The
        // furthest pixel read is at 149, 49, inside the 320 x 50 picture.
        for (int y = 0; y < 25; ++y)
            for (int x = 0; x < 50; ++x)
                if (picture.pixelAt(x, y) != picture.pixelAt(x + 100, y + 25)) return false;
        return true;
    };
    // The "msid" of "0" makes this a test ad, as in the adjustments test, so the watermark is
    // expected.
    impl()->generateAdHTML({{"client", Value("p")}, {"cn", Value("c")}, {"an", Value("a")}, {"msid", Value("0")}});
    ASSERT_TRUE(impl()->watermark());
    EXPECT_EQ(impl()->watermark()->superview(), banner);
    auto picture = banner->renderedImage();
    ASSERT_TRUE(picture);
    // The text covers a fair part of each tile, in grey 0.5 at 0.7 over black: about 89 of 255.
    const int inTile = marked(*picture) / 14;
    EXPECT_GT(inTile, 40) << "each 50 x 25 tile shows the text";
    EXPECT_LT(inTile, 50 * 25 / 2) << "the ground between the letters stays clear";
    EXPECT_TRUE(tiled(*picture));
    std::uint32_t brightest = 0;
    // The top byte is red, which is enough because grey has the same value in all three. The
    // figure is 0.5 * 255 * 0.7 = 89.25, and one tile is looked at since the others were shown to
    // repeat it.
    for (int y = 0; y < 25; ++y)
        for (int x = 0; x < 50; ++x) brightest = std::max(brightest, picture->pixelAt(x, y) >> 24);
    EXPECT_NEAR(static_cast<int>(brightest), 89, 3) << "the text is grey 0.5 at alpha 0.7";

    // Validation is what sets the request kind. It has to run before the page is made, so that the
    // controller treats it as a ClickServe ad and takes the watermark away.
    impl()->isValidRequest({{"k", Value("slot")}});
    impl()->generateAdHTML({{"k", Value("slot")}});
    EXPECT_FALSE(impl()->watermark());
    // The picture is checked as well as the view: the banner must be plain black again.
    EXPECT_EQ(marked(*banner->renderedImage()), 0);
}

} // namespace
} // namespace quillan::veltro::test
